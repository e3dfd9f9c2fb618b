#include "entry/start_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/format.h"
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

// The log file is opened for appending as the log writer opens it, and rotation writes beside
// it, so both the file and its folder must be writable.
std::string LogFileProblem(const sdk::LoadedSettings& s) {
  const logger::Config& log = s.config.Log;
  if (log.output != "file" || log.outputFile.empty()) return "";
  const std::string& path = log.outputFile;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return Problem(s, "log.outputFile",
                   common::Format("the folder %s of the log file: %s", folder.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Problem(s, "log.outputFile", common::Format("%s, the folder of the log file, is not a folder", folder.string()));
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return Problem(s, "log.outputFile",
                   common::Format("the folder %s of the log file is not writable: %s", folder.string(),
                                  std::strerror(errno)));
  }
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (fd < 0) {
    return Problem(s, "log.outputFile", common::Format("cannot write %s: %s", path, std::strerror(errno)));
  }
  ::close(fd);
  if (!existed) ::unlink(path.c_str());
  return "";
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
  const std::string type = Upper(mq.Type);
  std::string p;
  if (type == "MQTT") p = TlsProblem(s, "mq.mqtt.tls", mq.MQTT.TLS);
  if (type == "RABBIT") p = TlsProblem(s, "mq.rabbit.tls", mq.Rabbit.TLS);
  if (type == "KAFKA") p = TlsProblem(s, "mq.kafka.tls", mq.Kafka.TLS);
  if (!p.empty()) return p;
  return TlsProblem(s, "driverGrpc.tls", s.config.DriverGrpc.TLS);
}

}  // namespace brisklet::entry
