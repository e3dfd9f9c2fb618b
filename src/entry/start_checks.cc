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

// The log writer makes the missing folders of the file (mkdir -p), opens it for appending and
// rotates beside it: the nearest folder that exists must be writable, and the file, when its
// folder is there, must open for appending. Nothing is made that stays.
std::string LogFileProblem(const sdk::LoadedSettings& s) {
  const logger::Config& log = s.config.Log;
  if (log.output != "file" || log.outputFile.empty()) return "";
  const std::string& path = log.outputFile;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::path existing = folder.empty() ? std::filesystem::path(".") : folder;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || !existing.has_relative_path()) {
      return Problem(s, "log.outputFile", common::Format("%s: %s", existing.string(), std::strerror(errno)));
    }
    existing = existing.has_parent_path() && existing.parent_path() != existing ? existing.parent_path() : ".";
  }
  if (!S_ISDIR(st.st_mode)) {
    return Problem(s, "log.outputFile",
                   common::Format("%s, where the folder of the log file would be, is not a folder", existing.string()));
  }
  if (::access(existing.c_str(), W_OK | X_OK) != 0) {
    return Problem(s, "log.outputFile",
                   common::Format("the folder %s is not writable: %s", existing.string(), std::strerror(errno)));
  }
  if (!folder.empty() && existing != folder) return "";  // the writer makes the rest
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
