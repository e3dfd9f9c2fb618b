/*
 * Chooses and builds the destinations of log records: standard output, standard error or, through
 * NewRotatingFileWriter, a file. NewLogger joins such a writer to a format handler and a level.
 * The two standard streams have one shared writer each for the whole process, so loggers using the
 * same stream also share the lock that keeps their records apart.
 */
#include "common/log_writer.h"

#include <unistd.h>

#include <cerrno>

namespace brisklet::logger {
namespace {

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void Write(std::string_view rec) override {
    // Held for the whole loop, so a record written in several parts is not mixed with another
    // thread's.
    std::lock_guard lk(mu_);
    const char* p = rec.data();
    size_t n = rec.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        // The rest of the record is dropped.
        return;  // failures of the writer are not reported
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

std::shared_ptr<Writer> NewRecordWriter(const Config& cfg) {
  // "file" without a file name falls through to standard output, as does any unknown value.
  if (cfg.output == "file" && !cfg.outputFile.empty()) return NewRotatingFileWriter(cfg);
  if (cfg.output == "stderr") return StderrWriter();
  return StdoutWriter();
}

Logger NewLogger(const Config& cfg, std::shared_ptr<Writer> w) {
  return Logger(NewFormatHandler(cfg.format, std::move(w)), cfg.syslog, NewLevelVar(cfg.level));
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::string text = Text();
  std::vector<std::string> out;
  size_t start = 0;
  // Empty lines are kept, and a last line without a newline counts too: "a\n\nb" gives "a", "" and
  // "b". A closing newline adds no extra line.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace brisklet::logger
