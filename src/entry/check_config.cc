#include "entry/check_config.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "entry/listen_port.h"
#include "entry/ops_server.h"
#include "sdk/config.h"
#include "sdk/settings.h"

namespace entry {

namespace {

// Keeps the messages of the port rules' lines instead of writing them.
class Collect : public logger::Handler {
 public:
  void Handle(logger::Level level, std::string_view msg, const logger::Fields&, const logger::Fields&) override {
    (level >= logger::Level::Error ? errors : notes).emplace_back(msg);
  }
  std::vector<std::string> errors, notes;
};

std::string Problem() {
  if (sdk::Cfg.ServiceID.empty()) return "服务id不能为空";
  if (sdk::Cfg.Driver.ID.empty() || sdk::Cfg.Driver.Name.empty()) return "驱动id或name不能为空";
  if (auto v = sdk::GetBool("pprof"); !v.ok()) return "配置解析错误:  " + v.error().Text();
  if (auto v = sdk::GetInt("script.timeout"); !v.ok()) return "配置解析错误:  " + v.error().Text();
  if (auto v = sdk::GetUint("server.readBuffer"); !v.ok()) return "配置解析错误:  " + v.error().Text();
  for (const char* key : {"ops.listen", "ops.pprofListen"}) {
    auto text = sdk::GetString(key);
    if (!text.ok()) return "配置解析错误:  " + text.error().Text();
    if (!text->has_value() || (*text)->empty()) continue;
    if (auto a = ParseListenAddress(**text); !a.ok()) {
      return "配置解析错误:  '" + std::string(key) + "': " + a.error().Text();
    }
  }
  return "";
}

}  // namespace

int CheckConfig() {
  std::string out = "settings file: " + sdk::SettingsFilePath() + "\n" + sdk::EffectiveSettings();
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  for (const std::string& w : sdk::LoadWarnings()) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::fflush(stderr);

  std::string problem = Problem();
  if (problem.empty()) {
    auto collect = std::make_shared<Collect>();
    std::optional<int64_t> port = SettleListenPort(logger::Logger(collect, {}, logger::NewLevelVar(5)));
    if (!port) {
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

}  // namespace entry
