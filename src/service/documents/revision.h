// Revisions of the files an editor is filled from, so that no save
// replaces bytes its editor never saw.
//
// The revision of a file is the content hash (HashContent) of its bytes as
// stored; a file that does not exist has the revision "none". Every read
// that fills an editor tells the revision of the bytes it returned, and a
// save that names the revision it was made from (its base) is refused when
// the file holds another one, with nothing written. A save without a base
// replaces, as it always did (the chat tools, the imports, the restore of
// a version and other callers rely on that).
//
// Telling a file's revision usually costs one lstat: what a read or a save
// found a file to hold is remembered with the file's identity (device,
// inode, size, change and modification times) and trusted while the file
// still stands so, when it was checked well after its last change (a
// change within one tick of the file system's clock leaves its times as
// they were). Otherwise the file is read, and hashed unless its bytes have
// the size and quick fingerprint of those remembered (a file saved a
// moment ago is read, not hashed).
#ifndef QEL_SERVICE_DOCUMENTS_REVISION_H_
#define QEL_SERVICE_DOCUMENTS_REVISION_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qel {

struct VaultSession;

// The revision of a file that does not exist; as a base, a creation.
inline constexpr std::string_view kNoRevision = "none";

// "此项在打开后已在别处被修改，未保存": the file no longer holds the base.
extern const Error ErrRevisionConflict;
// "已存在同名项": a creation found something at its name.
extern const Error ErrEntryExists;

// Whether a save made from `base` may replace the file whose revision is
// `current`: when they are equal. Otherwise ErrEntryExists for a creation
// (base "none") and ErrRevisionConflict for any other base.
Error CompareRevision(std::string_view base, std::string_view current);

// The outcome of a save that may name its base: the error (a refused
// compare is ErrRevisionConflict or ErrEntryExists, tested with IsError)
// and a revision: on success the one now in the file; on a refused
// compare the file's current one ("none" when nothing is there).
struct SavedRevision {
  Error err;
  std::string revision;
};

// The lock a save of the file at `full` holds from the compare of its
// revision to the end of its write, so that no other save of the same
// file comes in between. By full path; two files never share one. Lock
// order: a file's save lock before its version-history lock (a snapshot
// inside the save takes that); nothing that holds the database waits for
// one.
std::shared_ptr<std::mutex> FileSaveLock(const std::string& full);

// Nanoseconds of a file time.
int64_t FileTimeNs(const struct timespec& t);
// True when a check at `checked_ns` came well enough after a change at
// `changed_ns` (a file time) to have seen it: a second later, or three
// where the times carry no fraction of a second (FAT keeps two-second
// times).
bool CheckedWellAfter(int64_t checked_ns, int64_t changed_ns);

// The revision of the regular file `full`, standing as `st` (its lstat
// just now) says, when an earlier check found it so and it has not been
// touched since; nullopt when it must be read to tell.
std::optional<std::string> KnownRevision(const VaultSession& session, const std::string& full, const struct stat& st);
// The same when moreover `text` is known to be the bytes that check found
// (of their size and quick fingerprint): the file holds `text`.
std::optional<std::string> KnownRevisionHolding(const VaultSession& session, const std::string& full,
                                                const struct stat& st, std::string_view text);
// Records that the file, standing as `st` says, held `text` (of revision
// `revision`) when read (or written) after `checked_ns` (WallClockNs). The
// look alone (KnownRevision) trusts it only when the check came well after
// the file's last change; a read of bytes of the same size and fingerprint
// (RevisionOfRead) always.
void RememberRevision(const VaultSession& session, const std::string& full, const struct stat& st,
                      std::string_view text, std::string revision, int64_t checked_ns);

// The revision of `bytes`, read from the file `full` after `checked_ns`
// while it stood as `st`; remembered for the checks to come. Bytes that
// are those last remembered for the file (of their size and fingerprint)
// are not hashed again.
std::string RevisionOfRead(const VaultSession& session, const std::string& full, const struct stat& st,
                           std::string_view bytes, int64_t checked_ns);

// What telling a file's current revision found.
struct CurrentFile {
  std::string revision;              // "none" when nothing is there
  std::optional<std::string> bytes;  // the file's bytes, when it was read to tell
};
// The current revision of the entry at `full`, whose lstat `st` was taken
// just now (st_mode 0: nothing there). A known file costs nothing more;
// another is read (at most `max_size` bytes) and hashed. A folder, or
// anything but a regular file or a link to one, fails as ReadFile does.
Result<CurrentFile> CurrentRevision(const VaultSession& session, const std::string& full, const struct stat& st,
                                    size_t max_size);

}  // namespace qel

#endif  // QEL_SERVICE_DOCUMENTS_REVISION_H_
