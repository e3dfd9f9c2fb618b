/*
 * Runs the checks one after another and stops at the first problem, which becomes the error line
 * and exit status 1. The settings and load warnings are printed before any check, so they are seen
 * even when one fails. The port check goes last and gets its error text by passing in a logger
 * that collects messages.
 */
#include "entry/check_config.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "entry/listen_port.h"
#include "entry/ops_server.h"
#include "entry/start_checks.h"

namespace brisklet::entry {

namespace {

// Keeps the messages of the port rules' lines instead of writing them.
class Collect : public logger::Handler {
 public:
  void Handle(logger::Level level, std::string_view msg, const logger::Fields&, const logger::Fields&) override {
    (level >= logger::Level::Error ? errors : notes).emplace_back(msg);
  }
  std::vector<std::string> errors, notes;
};

std::string Problem(const sdk::Config& c) {
  if (c.ServiceID.empty()) return "服务id不能为空";
  if (c.Driver.ID.empty() || c.Driver.Name.empty()) return "驱动id或name不能为空";
  // The other values were converted and checked as the settings loaded; the rest of what a start
  // checks is StartSettingsProblem's.
  const std::pair<const char*, const std::string*> addresses[] = {{"ops.listen", &c.Ops.Listen},
                                                                  {"ops.pprofListen", &c.Ops.PprofListen}};
  for (const auto& [key, text] : addresses) {
    // Both endpoints are optional, so an unset address is no problem.
    if (text->empty()) continue;
    if (auto a = ParseListenAddress(*text); !a.ok()) {
      return "配置解析错误:  '" + std::string(key) + "': " + a.error().Text();
    }
  }
  return "";
}

}  // namespace

int CheckConfig(const sdk::LoadedSettings& settings) {
  std::string out = "settings file: " + settings.filePath + "\n" + sdk::EffectiveSettings(settings);
  std::fputs(out.c_str(), stdout);
  // Flushed before the warnings go to stderr, so that the two streams keep this order when they
  // end up in the same place.
  std::fflush(stdout);
  for (const std::string& w : settings.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::fflush(stderr);

  std::string problem = Problem(settings.config);
  if (problem.empty()) problem = StartSettingsProblem(settings);
  if (problem.empty()) {
    auto collect = std::make_shared<Collect>();
    std::optional<int64_t> port =
        SettleListenPort(settings.config.Server, logger::Logger(collect, {}, logger::NewLevelVar(5)));
    if (!port) {
      // Without the fallback text, a missing port with no error line would leave the problem empty
      // and the check would report success.
      problem = collect->errors.empty() ? "未找到驱动监听端口配置" : collect->errors.front();
    } else {
      std::printf("udp port: %lld\n", static_cast<long long>(*port));
    }
  }
  if (!problem.empty()) {
    sdk::PrintLoadError(problem);
    return 1;
  }
  std::fputs("settings OK\n", stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace brisklet::entry
