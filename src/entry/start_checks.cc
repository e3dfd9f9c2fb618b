#include "entry/start_checks.h"

#include <string_view>

#include "common/format.h"
#include "common/logger.h"
#include "mq/buffer_settings.h"
#include "sdk/settings_store.h"
#include "tls/tls.h"

namespace brisklet::entry {

namespace {

std::string Problem(const sdk::LoadedSettings& s, const std::string& key, const std::string& why) {
  std::string origin = "unset";
  if (s.store) {
    if (auto f = s.store->Get(key, true)) origin = f->origin;
  }
  return common::Format("配置解析错误:  '%s': %s (%s)", key, why, origin);
}

// The logger's own check, so that the start and --check-config refuse what InitLogger would.
std::string LogFileProblem(const sdk::LoadedSettings& s) {
  common::Error e = logger::CheckOutput(s.config.Log);
  if (!e) return "";
  // Its text starts with the key, which Problem names already.
  std::string why = e.Text();
  constexpr std::string_view kKey = "log.outputFile ";
  if (why.rfind(kKey, 0) == 0) why.erase(0, kKey.size());
  return Problem(s, "log.outputFile", why);
}

// The files of one "tls" section, the CA file on its own so that the key named is the one to mend.
std::string TlsProblem(const sdk::LoadedSettings& s, const std::string& section, const tls::Config& cfg) {
  if (!cfg.Enabled) return "";
  if (!cfg.CAFile.empty()) {
    tls::Config caOnly;
    caOnly.Enabled = true;
    caOnly.CAFile = cfg.CAFile;
    if (common::Error e = tls::CheckFiles(caOnly)) return Problem(s, section + ".caFile", e.Text());
  }
  if (common::Error e = tls::CheckFiles(cfg)) {
    return Problem(s, section + (cfg.CertFile.empty() ? ".keyFile" : ".certFile"), e.Text());
  }
  return "";
}

std::string Upper(std::string t) {
  for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

std::string StartSettingsProblem(const sdk::LoadedSettings& s) {
  if (std::string p = LogFileProblem(s); !p.empty()) return p;
  const mq::Config& mq = s.config.MQ;
  if (auto sync = mq::ParseBufferSync(mq.Buffer.Sync); !sync) return Problem(s, "mq.buffer.sync", sync.error().Text());
  if (std::string why = mq::BufferPathProblem(mq.Buffer.Path); !why.empty()) {
    return Problem(s, "mq.buffer.path", why);
  }
  const std::string type = Upper(mq.Type);
  std::string p;
  if (type == "MQTT") p = TlsProblem(s, "mq.mqtt.tls", mq.MQTT.TLS);
  if (type == "RABBIT") p = TlsProblem(s, "mq.rabbit.tls", mq.Rabbit.TLS);
  if (type == "KAFKA") p = TlsProblem(s, "mq.kafka.tls", mq.Kafka.TLS);
  if (!p.empty()) return p;
  return TlsProblem(s, "driverGrpc.tls", s.config.DriverGrpc.TLS);
}

}  // namespace brisklet::entry
