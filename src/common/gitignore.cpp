/*
 * Puts an ignore-all .gitignore into a folder by staging the text first and then committing it
 * without replacing a file already there.
 */
#include "common/gitignore.h"

#include <sys/stat.h>

#include "common/fileio.h"
#include "common/logger.h"

namespace qel {

void LayDownIgnoreAll(const std::string& dir) {
  const std::string file = dir + "/.gitignore";
  struct stat st;
  if (CurrentFileSystem().lstat(file, &st) == 0) return;
  Result<StagedFile> staged = StageFileAtomic(file, kIgnoreAllText, 0644);
  // A failed staging skips the commit and its error reaches the same log line.
  Error err = staged.ok() ? staged->CommitNoReplace() : staged.error();
  // Another writer's file, made meanwhile, stays.
  if (err && !IsError(err, kErrExist)) QLOG("lay down %s: %v", file, err);
}

}  // namespace qel
