// Clearing away the temporary files that atomic writes cut short (a crash,
// a kill) leave beside their targets.
#ifndef QEL_COMMON_TEMPSWEEP_H_
#define QEL_COMMON_TEMPSWEEP_H_

#include <span>
#include <string>
#include <string_view>

namespace qel {

// Removes every regular file below `root` whose name IsAtomicTempName
// (common/fileio.h) and returns how many went. `root` is opened as given;
// below it no symbolic link is followed, and a folder whose name begins
// with "." is searched only when it is one of `hidden_areas`, directly
// inside `root` (then everything below it is). Unreadable folders are
// skipped. Only for a tree no write of ours is under way in.
int RemoveLeftoverTemps(const std::string& root, std::span<const std::string_view> hidden_areas);

}  // namespace qel

#endif  // QEL_COMMON_TEMPSWEEP_H_
