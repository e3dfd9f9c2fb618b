/*
 * Appends log records to a file and renames it to a time-stamped backup when the next record would
 * not fit. WriteRecord uses the open file, or first goes through OpenExistingOrNew or
 * RotateLocked, which call OpenNew when a file must be started; this state is kept under mu_.
 * Opening and rotating also wake a background thread that deletes surplus backups and compresses
 * the rest. That thread has its own lock, so writes do not wait for gzip. Nothing but the file
 * name records a backup's time: BackupName writes it and BackupTime reads it back.
 */
#include "common/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/log_failures.h"

namespace brisklet::logger {
namespace {

using SysClock = std::chrono::system_clock;

constexpr int64_t kMegabyte = 1024 * 1024;
// ParseStamp reads this as a pattern: a digit stands for any digit, and other characters must
// match exactly. Stamp writes the same 23 characters, so the two must change together.
constexpr std::string_view kStampLayout = "2006-01-02T15-04-05.000";

struct PathParts {
  std::string dir;     // "" for the current folder
  std::string prefix;  // file name without extension, plus "-"
  std::string ext;
};

// "logs/app.log" gives dir "logs/", prefix "app-" and ext ".log". Only the last dot counts, and a
// name without one gets an empty ext. dir keeps its slash so that a file name can be appended
// directly.
PathParts Split(const std::string& path) {
  PathParts p;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != std::string::npos) p.dir = path.substr(0, slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = name + "-";
  } else {
    p.prefix = name.substr(0, dot) + "-";
    p.ext = name.substr(dot);
  }
  return p;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

common::Error SysError(const char* what, const std::string& path) {
  return common::Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// mkdir -p with mode 0755 for every folder it creates.
common::Error MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    errno = ENOTDIR;
    return SysError("can't make directories for new logfile:", dir);
  }
  if (common::Error e = MakeDirs(DirOf(dir))) return e;
  // EEXIST can mean that another process made the folder between the stat and here.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return SysError("can't make directories for new logfile:", dir);
  }
  return {};
}

std::string Stamp(SysClock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  // Times before 1970 leave a negative remainder: -1 ms becomes second -1 and 999 ms.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
           tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::optional<SysClock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kStampLayout.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = kStampLayout[i];
    bool digit = want >= '0' && want <= '9';
    if (digit ? (s[i] < '0' || s[i] > '9') : s[i] != want) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[at + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // timegm carries out-of-range fields over instead of failing, so month 13 would pass as January
  // of the next year without this check. Second 60 is let through for leap seconds.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  time_t secs = timegm(&tm);
  return SysClock::time_point(std::chrono::seconds(secs)) + std::chrono::milliseconds(num(20, 3));
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes `src` gzip-compressed to `dst` (same mode and owner), then removes `src`.
common::Error Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return SysError("failed to open log file", src);
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    ::close(in);
    return SysError("failed to stat log file", src);
  }
  // O_TRUNC starts over on a partial copy that an interrupted run left under this name.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    ::close(in);
    return SysError("failed to open compressed log file", dst);
  }
  (void)!::fchown(out, st.st_uid, st.st_gid);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return common::Error::New("failed to compress log file " + src);
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  // gzclose writes out the last compressed data, so its result decides as well. It stands before
  // `&& ok` so that it runs even after a failed read or write.
  ok = gzclose(gz) == Z_OK && ok;  // closes `out`
  ::close(in);
  if (!ok) {
    ::unlink(dst.c_str());
    return common::Error::New("failed to compress log file " + src);
  }
  if (::unlink(src.c_str()) != 0) return SysError("failed to delete log file", src);
  return {};
}

struct Backup {
  std::string name;  // file name in the folder
  SysClock::time_point time;
};

}  // namespace

RotateOptions RotateOptionsFrom(const Config& cfg) {
  RotateOptions o;
  o.path = cfg.outputFile;
  int64_t mb = cfg.rotationSize > 0 ? cfg.rotationSize : 100;
  // Compares before multiplying, so a huge setting saturates instead of overflowing. The default
  // of 100 gives 104857600 bytes.
  o.maxBytes = mb > std::numeric_limits<int64_t>::max() / kMegabyte ? std::numeric_limits<int64_t>::max()
                                                                       : mb * kMegabyte;
  o.maxAgeDays = cfg.maxAge > 0 ? cfg.maxAge : 0;
  o.maxBackups = cfg.rotationCount;
  return o;
}

std::string BackupName(const std::string& path, SysClock::time_point t) {
  PathParts p = Split(path);
  return p.dir + p.prefix + Stamp(t) + p.ext;
}

// For "logs/app.log", the name "app-2006-01-02T15-04-05.000.log.gz" loses "app-", ".gz" and
// ".log", and the rest parses. "app-old.log" leaves "old", which is no stamp, so the cleanup
// passes over such a file.
std::optional<SysClock::time_point> BackupTime(const std::string& path, const std::string& fileName) {
  PathParts p = Split(path);
  std::string_view n = fileName;
  if (n.size() < p.prefix.size() || n.substr(0, p.prefix.size()) != p.prefix) return std::nullopt;
  n.remove_prefix(p.prefix.size());
  if (n.size() >= 3 && n.substr(n.size() - 3) == ".gz") n.remove_suffix(3);
  if (n.size() < p.ext.size() || n.substr(n.size() - p.ext.size()) != p.ext) return std::nullopt;
  n.remove_suffix(p.ext.size());
  return ParseStamp(n);
}

std::shared_ptr<Writer> NewRotatingFileWriter(const Config& cfg) {
  return std::make_shared<RotatingFileWriter>(RotateOptionsFrom(cfg));
}

RotatingFileWriter::RotatingFileWriter(RotateOptions opts) : opts_(std::move(opts)) {}

RotatingFileWriter::~RotatingFileWriter() {
  {
    // stop_ is set under the lock so that MillLoop cannot miss it between testing and waiting. The
    // join below still lets a pending pass finish, because the loop looks at millPending_ before
    // stop_.
    std::lock_guard lk(millMu_);
    stop_ = true;
  }
  millCv_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileWriter::Write(std::string_view record) {
  if (common::Error e = WriteRecord(record)) ProcessWriteFailures().Failed(e.Text());
}

common::Error RotatingFileWriter::WriteRecord(std::string_view record) {
  std::lock_guard lk(mu_);
  const auto len = static_cast<int64_t>(record.size());
  // Checked first, since no rotation could make room for such a record.
  if (len > opts_.maxBytes) {
    return common::Error::Errorf("write length %d exceeds maximum file size %d", len, opts_.maxBytes);
  }
  if (fd_ >= 0 && FileGone()) {
    ::close(fd_);
    fd_ = -1;
  }
  // With maxBytes 10 and 6 bytes in the file, a record of 4 still fits and one of 5 rotates. A
  // failed open or rotation leaves fd_ at -1, so the next record tries to open again.
  if (fd_ < 0) {
    if (common::Error e = OpenExistingOrNew(record.size())) return e;
  } else if (size_ + len > opts_.maxBytes) {
    if (common::Error e = RotateLocked()) return e;
  }
  const char* p = record.data();
  size_t n = record.size();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return SysError("write", opts_.path);
    p += w;
    n -= static_cast<size_t>(w);
    // One write may take only part of the record; size_ follows each part, so it stays right when
    // a later part fails.
    size_ += w;
  }
  return {};
}

common::Error RotatingFileWriter::Rotate() {
  std::lock_guard lk(mu_);
  return RotateLocked();
}

common::Error RotatingFileWriter::Reopen() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return OpenExistingOrNew(0);
}

// Call with mu_ held. The cleanup is requested even when OpenNew fails, since the rename may
// already have made a backup.
common::Error RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  common::Error e = OpenNew();
  RequestMill();
  return e;
}

// Call with mu_ held and fd_ closed. `writeLen` is the size of the record about to be written (0
// from Reopen), so a file without room for it is rotated instead of opened.
common::Error RotatingFileWriter::OpenExistingOrNew(size_t writeLen) {
  RequestMill();
  struct stat st{};
  if (::stat(opts_.path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return SysError("error getting log file info", opts_.path);
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > opts_.maxBytes) return RotateLocked();
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that cannot be appended to is set aside and a new one started.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

common::Error RotatingFileWriter::OpenNew() {
  if (common::Error e = MakeDirs(DirOf(opts_.path))) return e;
  mode_t mode = 0600;
  struct stat st{};
  bool existed = ::stat(opts_.path.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    std::string backup = BackupName(opts_.path, NextBackupTime());
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) return SysError("can't rename log file", opts_.path);
  }
  // An existing file was renamed above, so O_TRUNC does not cut its records.
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SysError("can't open new logfile", opts_.path);
  if (existed) {
    // The umask must not narrow the mode the operator gave the log file.
    (void)!::fchmod(fd, mode);
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  fd_ = fd;
  size_ = 0;
  return {};
}

// Records written to a file that was removed reach no one. Whether it was is looked at once a
// second at most (one fstat), so a busy log pays nothing per record for it.
bool RotatingFileWriter::FileGone() {
  const SysClock::time_point now = Now();
  // The first comparison covers a wall clock that was set back: without it the check would be put
  // off until the clock had caught up.
  if (now >= lastGoneCheck_ && now - lastGoneCheck_ < std::chrono::seconds(1)) return false;
  lastGoneCheck_ = now;
  struct stat st{};
  // A link count of 0 means the file is open but has no name left. A file that was only renamed
  // keeps its link and does not count as gone; Reopen is for that case.
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

SysClock::time_point RotatingFileWriter::Now() const { return opts_.now ? opts_.now() : SysClock::now(); }

// Backup names carry milliseconds; two rotations within one millisecond (or a name left by an
// earlier process) must not overwrite a backup, so the stamp moves on until the name is free.
SysClock::time_point RotatingFileWriter::NextBackupTime() {
  auto t = std::chrono::time_point_cast<std::chrono::milliseconds>(Now());
  SysClock::time_point stamp = t;
  // Keeps the stamps of this writer strictly increasing, even when the clock goes back, so that
  // their order stays the order of rotation.
  if (stamp <= lastBackup_) stamp = lastBackup_ + std::chrono::milliseconds(1);
  for (;;) {
    std::string name = BackupName(opts_.path, stamp);
    if (!FileExists(name) && !FileExists(name + ".gz")) break;
    stamp += std::chrono::milliseconds(1);
  }
  lastBackup_ = stamp;
  return stamp;
}

void RotatingFileWriter::RequestMill() {
  if (!opts_.compress && opts_.maxAgeDays == 0 && opts_.maxBackups == 0) return;
  std::lock_guard lk(millMu_);
  // A flag, not a count: several requests made during one pass lead to a single further pass. The
  // thread is started by the first request that gets here, so a writer with nothing to delete or
  // compress has none.
  millPending_ = true;
  if (!mill_.joinable()) mill_ = std::thread([this] { MillLoop(); });
  millCv_.notify_all();
}

void RotatingFileWriter::WaitIdle() {
  std::unique_lock lk(millMu_);
  millCv_.wait(lk, [&] { return !millPending_ && !millRunning_; });
}

void RotatingFileWriter::MillLoop() {
  std::unique_lock lk(millMu_);
  for (;;) {
    millCv_.wait(lk, [&] { return millPending_ || stop_; });
    if (millPending_) {
      // Cleared before the pass, so that a request made while MillOnce runs sets it again.
      // millRunning_ is set under the same hold of the lock, so WaitIdle cannot find both flags
      // false before the pass is done.
      millPending_ = false;
      millRunning_ = true;
      lk.unlock();
      MillOnce();
      lk.lock();
      millRunning_ = false;
      millCv_.notify_all();
      continue;
    }
    if (stop_) return;
  }
}

void RotatingFileWriter::MillOnce() {
  const std::string dir = DirOf(opts_.path);
  const std::string dirPrefix = Split(opts_.path).dir;
  std::vector<Backup> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (e->d_type == DT_DIR) continue;
      if (auto t = BackupTime(opts_.path, name)) backups.push_back({name, *t});
    }
    ::closedir(d);
  }
  // Newest first.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  std::vector<Backup> keep;
  std::vector<std::string> remove;
  if (opts_.maxBackups > 0 && opts_.maxBackups < backups.size()) {
    // A backup and its compressed copy (left by an interrupted compression) count once.
    std::vector<std::string> seen;
    // With maxBackups 2 and the files C, B.gz, B, A from newest to oldest, `seen` grows to C, B
    // and then A, so only A is removed.
    for (const Backup& b : backups) {
      std::string base = b.name;
      if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
      if (std::find(seen.begin(), seen.end(), base) == seen.end()) seen.push_back(base);
      if (seen.size() > opts_.maxBackups) {
        remove.push_back(b.name);
      } else {
        keep.push_back(b);
      }
    }
  } else {
    keep = backups;
  }
  if (opts_.maxAgeDays > 0) {
    auto cutoff = Now() - std::chrono::hours(24) * opts_.maxAgeDays;
    std::vector<Backup> young;
    for (const Backup& b : keep) {
      if (b.time < cutoff) {
        remove.push_back(b.name);
      } else {
        young.push_back(b);
      }
    }
    keep.swap(young);
  }
  // Deleting before compressing frees room for the new copies, which exist beside their originals
  // for a while.
  for (const std::string& name : remove) ::unlink((dirPrefix + name).c_str());
  if (!opts_.compress) return;
  for (const Backup& b : keep) {
    // Already compressed. A partial ".gz" is written again when the plain file beside it has its
    // turn.
    if (b.name.size() > 3 && b.name.compare(b.name.size() - 3, 3, ".gz") == 0) continue;
    (void)Compress(dirPrefix + b.name, dirPrefix + b.name + ".gz");
  }
}

}  // namespace brisklet::logger
