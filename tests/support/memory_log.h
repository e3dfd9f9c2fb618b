// Makes the process logger write JSON records into memory for the lifetime of the object (the
// previous logger comes back afterwards), so a test can read the lines a component logged: level,
// message and fields, exactly as an operator would see them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json_reader.h"
#include "common/log_writer.h"
#include "common/logger.h"

namespace brisklet::testsupport {

class MemoryLog {
 public:
  struct Line {
    std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
    std::string msg;
    json::Doc record;   // the whole record, for the context fields ("module", "group", ...)
  };

  // Records at `level` (settings numbers: 5 debug, 4 info, 3 warning) and above.
  explicit MemoryLog(logger::LogLevel level = logger::kLevelDebug) : previous_(logger::Default()) {
    logger::Config cfg;
    cfg.level = level;
    cfg.format = "json";
    logger::SetDefault(logger::NewLogger(cfg, out_));
  }
  ~MemoryLog() { logger::SetDefault(previous_); }
  MemoryLog(const MemoryLog&) = delete;
  MemoryLog& operator=(const MemoryLog&) = delete;

  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    for (const std::string& text : out_->Lines()) {
      auto doc = json::Parse(text);
      if (!doc) {
        lines.push_back({"", text, {}});
        continue;
      }
      lines.push_back({doc->value("level", ""), doc->value("msg", ""), *doc});
    }
    return lines;
  }
  // The messages at `level`, in order.
  std::vector<std::string> Messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const Line& l : Lines()) {
      if (l.level == level) out.push_back(l.msg);
    }
    return out;
  }
  std::string Text() const { return out_->Text(); }
  void Clear() { out_->Clear(); }

 private:
  std::shared_ptr<logger::MemoryWriter> out_ = std::make_shared<logger::MemoryWriter>();
  logger::Logger previous_;
};

}  // namespace brisklet::testsupport
