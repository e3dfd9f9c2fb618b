// A log handler that keeps every record the pipeline writes, so the tester can show them with the
// datagram that caused them, in the order they were written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"
#include "driver/datagram_observer.h"

namespace brisklet::scripttester {

using LogLine = driver::LogLine;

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
