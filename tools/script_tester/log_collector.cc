/*
 * Copies log records, with their module and key fields, into a list that Take hands over and
 * empties; one mutex guards it, so writing and taking may overlap.
 */
#include "script_tester/log_collector.h"

#include <utility>

namespace brisklet::scripttester {

void LogCollector::Handle(logger::Level level, std::string_view msg, const logger::Fields& bound,
                          const logger::Fields& extra) {
  LogLine line{level, "", "", std::string(msg)};
  auto pick = [&](const logger::Fields& fields) {
    for (const auto& [k, v] : fields) {
      if (!v.IsString()) continue;
      if (k == "module") line.module = v.AsString();
      if (k == "key") line.key = v.AsString();
    }
  };
  pick(bound);
  // Runs second, so a module or key here replaces the bound one.
  pick(extra);
  std::lock_guard lk(mu_);
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogCollector::Take() {
  std::lock_guard lk(mu_);
  return std::exchange(lines_, {});
}

}  // namespace brisklet::scripttester
