// The folders of a vault that hold the program's own data (.qel: the
// database, the settings, the shape library) and the version history
// (.versions) each carry a .gitignore holding "*", so that a vault kept in
// git shows the person's files alone. The file ignores itself too. One that
// exists is never replaced: a person who wants the history in git empties
// .versions/.gitignore (README.md).
#ifndef QEL_COMMON_GITIGNORE_H_
#define QEL_COMMON_GITIGNORE_H_

#include <string>
#include <string_view>

namespace qel {

inline constexpr std::string_view kIgnoreAllText = "*\n";

// Writes `dir`/.gitignore holding kIgnoreAllText when there is none (the
// folder must exist). Never fails its caller: a failure is logged.
void LayDownIgnoreAll(const std::string& dir);

}  // namespace qel

#endif  // QEL_COMMON_GITIGNORE_H_
