// Destinations of log records. Each Write receives one whole record (with its line break) and
// performs one write, so concurrent records never interleave.
#pragma once

#include <memory>
#include <string_view>

#include "common/logger.h"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view record) = 0;
};

std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Size-rotating file writer for `cfg.outputFile` (rotation size, age and count from `cfg`).
std::shared_ptr<Writer> NewRotatingFileWriter(const Config& cfg);

// Handlers over a writer, with the shared level variable as their threshold.
std::shared_ptr<Handler> NewJsonHandler(std::shared_ptr<Writer> w);
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> w);
// The built-in default's format: "2006/01/02 15:04:05 INFO msg key=value".
std::shared_ptr<Handler> NewDefaultTextHandler(std::shared_ptr<Writer> w);

}  // namespace logger
