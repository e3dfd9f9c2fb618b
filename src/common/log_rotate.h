// The size-rotating log file writer.
//
// Appends records to one file. Before a write that would make the file larger than maxBytes, the
// file is renamed to a backup "<base>-<UTC 2006-01-02T15-04-05.000><ext>" next to it and a new file
// is started with the old file's mode and owner (0600 for a first file); a single record larger
// than maxBytes is refused. The folder is created (0755) when missing.
//
// A background thread compresses backups with gzip (adding ".gz"), deletes backups older than
// maxAgeDays and keeps only the newest maxBackups; it runs when the file is first opened and after
// every rotation. Backups are recognised and ordered by the time stamp in their names.
//
// A file removed from its folder (by hand, or a cleanup) is noticed within a second and made again
// at its path. Records that cannot be written (disk full, the folder gone and not creatable) are
// lost, counted and said on standard error (log_failures.h); the next one tries again.
//
// Thread-safety: all operations may be called concurrently; records are written whole, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/log_writer.h"

namespace brisklet::logger {

struct RotateOptions {
  std::string path;
  int64_t maxBytes = int64_t{100} << 20;  // rotate before the file would pass this size
  int64_t maxAgeDays = 0;                 // 0: backups are kept whatever their age
  uint64_t maxBackups = 0;                // 0: all backups are kept
  bool compress = true;
  // Wall clock for backup names and ages (tests pin it).
  std::function<std::chrono::system_clock::time_point()> now;
};

// The options of the "log" settings: RotationSize megabytes (100 when not positive), MaxAge days,
// RotationCount backups.
RotateOptions RotateOptionsFrom(const Config& cfg);

// "<dir>/<base>-<UTC time stamp><ext>" for the log file `path`.
std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);
// The time stamp of a backup name of `path` (with or without ".gz"), or nullopt for other names.
std::optional<std::chrono::system_clock::time_point> BackupTime(const std::string& path, const std::string& fileName);

class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotateOptions opts);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  void Write(std::string_view record) override;
  // As Write, reporting what went wrong ("write length %d exceeds maximum file size %d", or the
  // system's error text).
  common::Error WriteRecord(std::string_view record);
  // Starts a new file now (the current one becomes a backup).
  common::Error Rotate();
  // Closes the file and opens the path again: after an outside rotation (logrotate renamed the
  // file), records go to the file that now has the name, created when missing.
  common::Error Reopen() override;
  std::string Describe() const override { return opts_.path; }
  // Blocks until the background work requested so far is done.
  void WaitIdle();

 private:
  bool FileGone();
  common::Error OpenExistingOrNew(size_t writeLen);
  common::Error OpenNew();
  common::Error RotateLocked();
  std::chrono::system_clock::time_point Now() const;
  std::chrono::system_clock::time_point NextBackupTime();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const RotateOptions opts_;
  std::mutex mu_;  // file state
  int fd_ = -1;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point lastBackup_{};
  std::chrono::system_clock::time_point lastGoneCheck_{};

  std::mutex millMu_;  // background work
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millRunning_ = false;
  bool stop_ = false;
  std::thread mill_;
};

}  // namespace brisklet::logger
