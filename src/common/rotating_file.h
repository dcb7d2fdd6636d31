// A size-rotated log file.
//
// Writes go to one file (qel.log). When a write would take it past
// max_bytes, the file is renamed with a local-time stamp
// (qel-2026-12-15T19-20-40.123.log) and a fresh one is started. Rotated
// files are then gzip-compressed (qel-...log.gz) and pruned to max_backups
// files and max_age_days days on a background thread owned by the writer, so
// a write never waits for compression. The thread starts on the first
// rotation and is joined by Close() or the destructor, after it has finished
// the work already asked of it.
//
// Every Write goes straight to the file descriptor: nothing is buffered in
// the process, so a crash loses no line that Write accepted.
#ifndef QEL_COMMON_ROTATING_FILE_H_
#define QEL_COMMON_ROTATING_FILE_H_

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"

namespace qel {

struct RotationSettings {
  int64_t max_bytes = int64_t{50} << 20;  // rotate before exceeding this size
  int max_backups = 10;                   // rotated files kept; 0 = no limit
  int max_age_days = 30;                  // older rotated files go; 0 = no limit
  bool compress = true;                   // gzip rotated files
};

class RotatingFile {
 public:
  // Opens (creating with 0600 when missing) `path` for appending; the size it
  // already has counts towards max_bytes.
  static Result<std::unique_ptr<RotatingFile>> Open(std::string path, RotationSettings settings);

  ~RotatingFile();

  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole, rotating first when it would not fit. A single
  // write larger than max_bytes goes alone into a fresh file. Thread-safe.
  Error Write(std::string_view data);

  // Nothing is held in memory, so this only reports a closed file.
  Error Flush();

  // Closes the file, then lets the background thread finish its work and
  // joins it. Later writes fail. Idempotent.
  Error Close();

  const std::string& path() const { return path_; }

  // The name a file rotated at `when` (local time) gets, e.g. for
  // "/d/qel.log": "/d/qel-2026-12-15T19-20-40.123.log".
  static std::string BackupName(const std::string& path, std::timespec when);

 private:
  RotatingFile(std::string path, RotationSettings settings, int fd, int64_t size);

  Error RotateLocked();
  void RequestMaintenanceLocked();
  void MaintenanceLoop();
  void RunMaintenance();

  const std::string path_;
  const RotationSettings settings_;

  std::mutex mu_;  // guards the fields below up to maint_mu_
  int fd_;
  int64_t size_;
  std::timespec last_stamp_{};  // last rotation stamp, kept strictly increasing

  // Background compression and pruning.
  std::mutex maint_mu_;
  std::condition_variable maint_cv_;
  bool maint_pending_ = false;  // guarded by maint_mu_
  bool maint_stop_ = false;     // guarded by maint_mu_
  std::thread maint_thread_;    // started under mu_ on first rotation
};

}  // namespace qel

#endif  // QEL_COMMON_ROTATING_FILE_H_
