// Destinations of log records. Each Write receives one whole record (with its line break) and
// performs one write, so concurrent records never interleave. Failures are not reported to the
// caller: they are counted and said on standard error (WriteFailures, log_failures.h).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/logger.h"

namespace brisklet::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
  // Opens the destination again (a file renamed by an outside rotation); nothing for streams.
  virtual common::Error Reopen() { return {}; }
  // The file written to, or empty for standard output and error.
  virtual std::string Describe() const { return ""; }
  // The descriptor of a stream writer (standard output or error), or -1.
  virtual int StreamFd() const { return -1; }
};

std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
// A writer on an open descriptor the caller keeps open (tests; the two above are two of these).
std::shared_ptr<Writer> NewFdWriter(int fd);

// Whether `fd` is the systemd journal's stream: JOURNAL_STREAM ("<device>:<inode>", decimal, as
// systemd sets it for a unit's standard output and error) names the file `fd` is open on. Lines
// written there carry the sd-daemon priority prefix ("<3>" error, "<4>" warning, "<6>" info,
// "<7>" debug) so that the journal files each record at its level.
bool IsJournalStream(int fd);

// Size-rotating file writer for `cfg.outputFile` (rotation size, age and count from `cfg`; see
// log_rotate.h).
std::shared_ptr<Writer> NewRotatingFileWriter(const Config& cfg);

// The writer InitLogger uses for `cfg`: the rotating file writer when output is exactly "file" and
// a file name is set, standard error for exactly "stderr", standard output otherwise.
std::shared_ptr<Writer> NewRecordWriter(const Config& cfg);

// Handlers over a writer, with the shared level variable as their threshold.
std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> w);
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w);
// JSON records for exactly "json", text records for anything else.
std::shared_ptr<Handler> NewFormatHandler(std::string_view format, std::shared_ptr<Writer> w);
// The built-in default's format: "2006/01/02 15:04:05 INFO msg key=value".
std::shared_ptr<Handler> NewDefaultTextHandler(std::shared_ptr<Writer> w);

// A logger set up as InitLogger would set it up from `cfg`, but writing to `w`.
Logger NewLogger(const Config& cfg, std::shared_ptr<Writer> w);

// Keeps records in memory: tests read what a component logged.
class MemoryWriter : public Writer {
 public:
  void Write(std::string_view record) override {
    std::lock_guard lk(mu_);
    text_.append(record);
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  // The records, without their line breaks.
  std::vector<std::string> Lines() const;
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace brisklet::logger
