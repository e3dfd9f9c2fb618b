// A log handler that keeps every record the pipeline writes, so the tester can show them with the
// datagram that caused them, in the order they were written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace brisklet::scripttester {

struct LogLine {
  logger::Level level = logger::Level::Info;
  std::string module;  // "数据处理", "数据处理脚本", "写数据点值", ... or empty
  std::string key;     // the table id the publishing step binds, or empty
  std::string msg;
};

class LogCollector : public logger::Handler {
 public:
  void Handle(logger::Level level, std::string_view msg, const logger::Fields& bound,
              const logger::Fields& extra) override;

  // The records written since the last call, in order.
  std::vector<LogLine> Take();

 private:
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace brisklet::scripttester
