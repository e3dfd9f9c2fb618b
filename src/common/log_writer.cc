/*
 * Carries finished log records to open descriptors and chooses the destination the settings ask
 * for. NewRecordWriter makes that choice, CheckOutput tries a file destination beforehand, and
 * NewLogger joins a given writer to a format handler and a level. Standard output and standard
 * error each have one shared writer per process, so loggers using the same stream also share its
 * lock.
 */
#include "common/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log_failures.h"

namespace brisklet::logger {
namespace {

// Borrows the descriptor and does not close it, so the descriptor must stay open as long as the
// writer is in use.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  int StreamFd() const override { return fd_; }
  void Write(std::string_view rec) override {
    // Held for the whole loop: when the system takes only part of a record, the rest follows
    // before another thread's record can start.
    std::lock_guard lk(mu_);
    const char* p = rec.data();
    size_t n = rec.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      // A short write advances and goes on, and an interrupted one is repeated from the same
      // place. A result of 0 counts as a failure, since repeating it could loop forever; the rest
      // of the record is then dropped.
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        ProcessWriteFailures().Failed(std::string(fd_ == STDERR_FILENO ? "standard error" : "standard output") +
                                      ": " + (w < 0 ? std::strerror(errno) : "nothing written"));
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

// Never destroyed: threads may still log while the process exits.
std::shared_ptr<Writer> StdoutWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO));
  return *w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO));
  return *w;
}

std::shared_ptr<Writer> NewFdWriter(int fd) { return std::make_shared<FdWriter>(fd); }

bool IsJournalStream(int fd) {
  if (fd < 0) return false;
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char end = 0;
  // The extra %c detects trailing text: "8:1234" converts two items and is accepted, "8:1234x"
  // converts three and "8:" only one.
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // The variable is inherited even by a process whose output was redirected, so its presence
  // proves nothing until device and inode match.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::shared_ptr<Writer> NewRecordWriter(const Config& cfg) {
  if (cfg.output == "file" && !cfg.outputFile.empty()) return NewRotatingFileWriter(cfg);
  if (cfg.output == "stderr") return StderrWriter();
  return StdoutWriter();
}

namespace {

// "/var/log/app.log" gives "/var/log", "app.log" gives "." and "/app.log" gives "/". Both "/" and
// "." are their own parents, so a caller walking upwards must stop there.
std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

common::Error OutputError(const std::string& file, const std::string& why) {
  return common::Error::New("log.outputFile " + file + ": " + why);
}

}  // namespace

// Permission bits say nothing to root, and some folders refuse files whatever their bits say
// (/proc, a read-only mount): where it can without leaving anything behind, the check opens the
// file as the start would.
common::Error CheckOutput(const Config& cfg) {
  if (cfg.output != "file" || cfg.outputFile.empty()) return {};
  const std::string& file = cfg.outputFile;
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OutputError(file, "is a folder");
    // Without O_CREAT or O_TRUNC the open neither makes a file nor changes the contents of an
    // existing one.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return OutputError(file, std::string("cannot be written: ") + std::strerror(errno));
    ::close(fd);
    return {};
  }
  // ENOTDIR means something above the file is not a folder; the walk below finds it and names it
  // in the error.
  if (errno != ENOENT && errno != ENOTDIR) return OutputError(file, std::strerror(errno));
  // Missing: the start creates it and the folders above it, from the nearest one that exists.
  const std::string own = ParentOf(file);
  for (std::string dir = own;; dir = ParentOf(dir)) {
    if (::stat(dir.c_str(), &st) != 0) {
      // `continue` still runs the loop's step, which moves `dir` to its parent.
      if ((errno == ENOENT || errno == ENOTDIR) && dir != "/" && dir != ".") continue;
      return OutputError(file, "folder " + dir + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return OutputError(file, dir + " is not a folder");
    // AT_EACCESS tests the effective user, as open does, where a plain access check uses the real
    // one. Creating an entry needs both write and search permission.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return OutputError(file, "cannot create it in folder " + dir + ": " + std::strerror(errno));
    }
    if (dir != own) return {};  // folders the start would make: nothing to open yet
    // O_EXCL makes sure the file removed below is one this call created; if another process makes
    // it first, the open fails and nothing is deleted.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0640);
    if (fd < 0) return OutputError(file, "cannot create it in folder " + dir + ": " + std::strerror(errno));
    ::close(fd);
    ::unlink(file.c_str());
    return {};
  }
}

Logger NewLogger(const Config& cfg, std::shared_ptr<Writer> w) {
  return Logger(NewFormatHandler(cfg.format, std::move(w)), cfg.syslog, NewLevelVar(cfg.level));
}

// Works on a copy taken under the lock by Text(). "a\n\nb" gives "a", "" and "b": empty lines are
// kept, and a last line needs no line break.
std::vector<std::string> MemoryWriter::Lines() const {
  std::string text = Text();
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace brisklet::logger
