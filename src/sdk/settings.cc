#include "sdk/settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/format.h"
#include "common/text.h"
#include "sdk/settings_convert.h"
#include "sdk/settings_defaults.h"
#include "sdk/settings_file.h"
#include "sdk/settings_keys.h"
#include "sdk/settings_store.h"

namespace brisklet::sdk {

using common::Error;
using settings::Found;
using settings::Store;
using settings::Value;

namespace {

struct Flags {
  std::string project = "default";
  std::string serviceId;
  std::string groupId;
  std::string config = "./etc/";
  bool projectSet = false, serviceIdSet = false, groupIdSet = false, configSet = false;
};

std::optional<LoadFailure> ParseFlags(const std::vector<std::string>& args, Flags& f, Invocation& inv) {
  CLI::App cli{"Brisklet: UDP ingestion driver of the IoT platform. Settings are read from the --config folder, "
               "else from ./etc/, else from /etc/brisklet/.",
               "brisklet"};
  auto add = [&](const char* name, std::string& var, const char* help) {
    return cli.add_option(std::string("--") + name, var, help)
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  CLI::Option* project = add("project", f.project, "项目id");
  CLI::Option* serviceId = add("serviceId", f.serviceId, "服务id");
  CLI::Option* groupId = add("groupId", f.groupId, "组id");
  CLI::Option* config = add("config", f.config, "配置文件");
  cli.add_flag("--check-config", inv.checkConfig,
               "load the settings as a start would, print them (secrets masked) and exit: 0 when they are usable, "
               "1 with the error");
  cli.set_version_flag("--version", "brisklet " + (inv.version.empty() ? std::string("unknown") : inv.version),
                       "print the version and exit");

  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.emplace_back("brisklet");
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  try {
    cli.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return LoadFailure{0, "", cli.help()};
  } catch (const CLI::CallForVersion& v) {
    return LoadFailure{0, "", std::string(v.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return LoadFailure{2, "", std::string(e.what()) + "\n" + cli.help()};
  }
  f.projectSet = project->count() > 0;
  f.serviceIdSet = serviceId->count() > 0;
  f.groupIdSet = groupId->count() > 0;
  f.configSet = config->count() > 0;
  return std::nullopt;
}

// Fills typed fields from the store, collecting every conversion problem so that one run shows
// all of them.
class Filler {
 public:
  explicit Filler(const Store& s) : s_(s) {}

  void Section(std::string_view key) {
    if (s_.FileHasLeaf(key)) Fail(key, "expected a section of keys, got a single value");
  }
  void Str(std::string_view key, std::string& out) {
    out.clear();
    if (auto f = Scalar(key)) out = f->value.text;
  }
  template <class T>
  void Int(std::string_view key, T& out) {
    out = 0;
    auto f = Scalar(key);
    if (!f) return;
    auto v = settings::ParseInt(f->value.text);
    if (!v.ok()) return Fail(key, v.error().Text(), *f);
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
      return Fail(key, common::Format("%d is out of range", *v), *f);
    }
    out = static_cast<T>(*v);
  }
  template <class T>
  void Uint(std::string_view key, T& out) {
    out = 0;
    auto f = Scalar(key);
    if (!f) return;
    auto v = settings::ParseUint(f->value.text);
    if (!v.ok()) return Fail(key, v.error().Text(), *f);
    if (*v > std::numeric_limits<T>::max()) return Fail(key, common::Format("%d is out of range", *v), *f);
    out = static_cast<T>(*v);
  }
  void OptInt32(std::string_view key, std::optional<int32_t>& out) {
    out.reset();
    if (!s_.Get(key, false)) return;
    int32_t v = 0;
    size_t before = errors_.size();
    Int(key, v);
    if (errors_.size() == before) out = v;
  }
  void OptBool(std::string_view key, std::optional<bool>& out) {
    out.reset();
    auto f = Scalar(key);
    if (!f) return;
    auto v = settings::ParseBool(f->value.text);
    if (!v.ok()) return Fail(key, v.error().Text(), *f);
    out = *v;
  }
  // ---- TLS ----
  // Absent: `out` keeps its default.
  void Bool(std::string_view key, bool& out) {
    auto f = Scalar(key);
    if (!f) return;
    auto v = settings::ParseBool(f->value.text);
    if (!v.ok()) return Fail(key, v.error().Text(), *f);
    out = *v;
  }
  // The "tls" section of a connection: enabled, caFile, certFile, keyFile, keyPassword,
  // serverName, verify.
  void Tls(const std::string& section, tls::Config& out) {
    Section(section);
    out = tls::Config();
    Bool(section + ".enabled", out.Enabled);
    Str(section + ".caFile", out.CAFile);
    Str(section + ".certFile", out.CertFile);
    Str(section + ".keyFile", out.KeyFile);
    Str(section + ".keyPassword", out.KeyPassword);
    Str(section + ".serverName", out.ServerName);
    Bool(section + ".verify", out.Verify);
  }
  // True when nothing but the built-in default gives `key`.
  bool FromDefault(std::string_view key) const {
    auto f = s_.Get(key, false);
    return f && f->origin == "built-in default";
  }
  // ---- end TLS ----
  void List(std::string_view key, std::vector<std::string>& out) {
    out.clear();
    auto f = s_.Get(key, false);
    if (!f) return;
    if (f->value.kind == Value::Kind::Scalar) {
      out = settings::SplitList(f->value.text);
      return;
    }
    if (f->value.nestedItems) return Fail(key, "list items must be single values", *f);
    for (const auto& item : f->value.items) {
      if (!item.empty()) out.push_back(item);
    }
  }

  // Range and choice checks of values already filled; the text names the value's origin.
  void NotNegative(std::string_view key, int64_t v) {
    if (v < 0) Refuse(key, common::Format("%d is negative", v), false);
  }
  void LogLevel(std::string_view key, uint64_t v) {
    if (v > 5) Refuse(key, common::Format("%d is not a log level (0-2 error, 3 warning, 4 info, 5 debug)", v), false);
  }
  void OneOf(std::string_view key, const std::string& v, std::initializer_list<const char*> choices) {
    std::string list;
    for (const char* c : choices) {
      if (v == c) return;
      list += (list.empty() ? "" : ", ") + std::string(c);
    }
    Refuse(key, common::Format("\"%s\" is not one of %s", v, list), false);
  }

  // The keys of the data path, the operations endpoints and the script engine, which consult the
  // environment variable of their key whatever else is known. A value that does not convert stops
  // the start here; empty when the key is set nowhere.
  template <class T, class Parse>
  std::optional<T> ByName(std::string_view key, Parse parse) {
    auto v = Later<T>(key, parse);
    if (!v.ok()) {
      errors_.push_back(v.error().Text());
      return std::nullopt;
    }
    return *v;
  }
  void ByNameRefuse(std::string_view key, std::string_view why) { Refuse(key, why, true); }
  // ByName whose failure is kept for the place that uses the value instead of stopping the load.
  template <class T, class Parse>
  common::Result<std::optional<T>> Later(std::string_view key, Parse parse) const {
    auto f = s_.Get(key, true);
    if (!f) return std::optional<T>();
    if (f->value.kind == Value::Kind::List) {
      return Error::Errorf("'%s': expected a single value, got a list (%s)", std::string(key), f->origin);
    }
    auto v = parse(f->value.text);
    if (!v.ok()) return Error::Errorf("'%s': %s (%s)", std::string(key), v.error().Text(), f->origin);
    return std::optional<T>(*v);
  }
  // A text as it is, a list joined with commas; never fails. Empty when the key is set nowhere.
  std::optional<std::string> Joined(std::string_view key) const {
    auto f = s_.Get(key, true);
    if (!f) return std::nullopt;
    if (f->value.kind == Value::Kind::Scalar) return f->value.text;
    std::string joined;
    for (size_t i = 0; i < f->value.items.size(); ++i) joined += (i ? "," : "") + f->value.items[i];
    return joined;
  }

  Error Result() const {
    if (errors_.empty()) return {};
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) text += (i ? "; " : "") + errors_[i];
    return Error::New(text);
  }

 private:
  std::optional<Found> Scalar(std::string_view key) {
    auto f = s_.Get(key, false);
    if (!f) {
      if (s_.HasKeysBelow(key)) Fail(key, "expected a single value, got a section of keys");
      return std::nullopt;
    }
    if (f->value.kind == Value::Kind::List) {
      Fail(key, "expected a single value, got a list", *f);
      return std::nullopt;
    }
    return f;
  }
  void Refuse(std::string_view key, std::string_view why, bool anyEnv) {
    if (auto f = s_.Get(key, anyEnv)) return Fail(key, why, *f);
    Fail(key, why);
  }
  void Fail(std::string_view key, std::string_view why) {
    errors_.push_back(common::Format("'%s': %s", std::string(key), std::string(why)));
  }
  void Fail(std::string_view key, std::string_view why, const Found& f) {
    errors_.push_back(common::Format("'%s': %s (%s)", std::string(key), std::string(why), f.origin));
  }

  const Store& s_;
  std::vector<std::string> errors_;
};

Error FillConfig(const Store& s, Config& c, std::string& group) {
  Filler f(s);
  f.Str("serviceId", c.ServiceID);
  f.Str("groupId", group);
  f.Str("project", c.Project);

  f.Section("driver");
  f.Str("driver.id", c.Driver.ID);
  f.Str("driver.name", c.Driver.Name);
  f.Uint("driver.timeout", c.Driver.Timeout);

  f.Section("driverGrpc");
  f.Section("driverGrpc.health");
  f.Str("driverGrpc.host", c.DriverGrpc.Host);
  f.Int("driverGrpc.port", c.DriverGrpc.Port);
  f.Int("driverGrpc.health.requestTime", c.DriverGrpc.Health.RequestTime);
  f.Int("driverGrpc.health.retry", c.DriverGrpc.Health.Retry);
  f.Int("driverGrpc.waitTime", c.DriverGrpc.WaitTime);
  f.Int("driverGrpc.maxMessageSize", c.DriverGrpc.MaxMessageSize);

  f.Section("log");
  f.Section("log.syslog");
  f.Uint("log.level", c.Log.level);
  f.Str("log.format", c.Log.format);
  f.Str("log.output", c.Log.output);
  f.Str("log.outputFile", c.Log.outputFile);
  f.Int("log.maxAge", c.Log.maxAge);
  f.Int("log.rotationTime", c.Log.rotationTime);
  f.Int("log.rotationSize", c.Log.rotationSize);
  f.Uint("log.rotationCount", c.Log.rotationCount);
  f.Uint("log.repeatBurst", c.Log.repeatBurst);
  f.Int("log.repeatInterval", c.Log.repeatInterval);
  f.Str("log.syslog.serviceName", c.Log.syslog.serviceName);
  f.Str("log.syslog.projectId", c.Log.syslog.projectId);

  f.Section("mq");
  f.Section("mq.mqtt");
  f.Section("mq.rabbit");
  f.Section("mq.kafka");
  f.Section("mq.buffer");
  f.Str("mq.type", c.MQ.Type);
  f.Str("mq.mqtt.host", c.MQ.MQTT.Host);
  f.Int("mq.mqtt.port", c.MQ.MQTT.Port);
  f.Str("mq.mqtt.username", c.MQ.MQTT.Username);
  f.Str("mq.mqtt.password", c.MQ.MQTT.Password);
  f.Uint("mq.mqtt.keepAlive", c.MQ.MQTT.KeepAlive);
  f.Uint("mq.mqtt.connectTimeout", c.MQ.MQTT.ConnectTimeout);
  f.Uint("mq.mqtt.protocolVersion", c.MQ.MQTT.ProtocolVersion);
  f.Uint("mq.mqtt.qos", c.MQ.MQTT.Qos);
  f.Uint("mq.buffer.messages", c.MQ.Buffer.Messages);
  f.Uint("mq.buffer.bytes", c.MQ.Buffer.Bytes);
  f.Str("mq.rabbit.host", c.MQ.Rabbit.Host);
  f.Int("mq.rabbit.port", c.MQ.Rabbit.Port);
  f.Str("mq.rabbit.username", c.MQ.Rabbit.Username);
  f.Str("mq.rabbit.password", c.MQ.Rabbit.Password);
  f.Str("mq.rabbit.vHost", c.MQ.Rabbit.VHost);
  f.Str("mq.rabbit.exchange", c.MQ.Rabbit.Exchange);
  f.Str("mq.rabbit.queue", c.MQ.Rabbit.Queue);
  c.MQ.Rabbit.Confirm = false;
  f.Bool("mq.rabbit.confirm", c.MQ.Rabbit.Confirm);
  f.List("mq.kafka.brokers", c.MQ.Kafka.Brokers);
  f.Str("mq.kafka.version", c.MQ.Kafka.Version);
  f.Str("mq.kafka.groupID", c.MQ.Kafka.GroupID);
  f.Str("mq.kafka.clientID", c.MQ.Kafka.ClientID);
  f.Int("mq.kafka.maxOpenRequests", c.MQ.Kafka.MaxOpenRequests);
  f.Str("mq.kafka.balancer", c.MQ.Kafka.Balancer);
  f.OptInt32("mq.kafka.partition", c.MQ.Kafka.Partition);
  f.OptBool("mq.kafka.autoCommit", c.MQ.Kafka.AutoCommit);

  // ---- TLS ----
  f.Tls("mq.mqtt.tls", c.MQ.MQTT.TLS);
  f.Tls("mq.rabbit.tls", c.MQ.Rabbit.TLS);
  f.Tls("mq.kafka.tls", c.MQ.Kafka.TLS);
  f.Tls("driverGrpc.tls", c.DriverGrpc.TLS);
  // A port nobody set follows the scheme, as the clients of each ecosystem do: 8883 for MQTT over
  // TLS, 5671 for amqps. (Kafka brokers are listed with their ports; the link keeps 9224.)
  if (c.MQ.MQTT.TLS.Enabled && f.FromDefault("mq.mqtt.port")) c.MQ.MQTT.Port = 8883;
  if (c.MQ.Rabbit.TLS.Enabled && f.FromDefault("mq.rabbit.port")) c.MQ.Rabbit.Port = 5671;
  // ---- end TLS ----

  // Values that convert but would make the program misbehave silently: negative pauses spin the
  // link's loops, an unknown level or format falls back to something nobody asked for.
  f.NotNegative("driverGrpc.health.requestTime", c.DriverGrpc.Health.RequestTime);
  f.NotNegative("driverGrpc.health.retry", c.DriverGrpc.Health.Retry);
  f.NotNegative("driverGrpc.waitTime", c.DriverGrpc.WaitTime);
  f.NotNegative("driverGrpc.maxMessageSize", c.DriverGrpc.MaxMessageSize);
  f.LogLevel("log.level", c.Log.level);
  f.OneOf("log.format", c.Log.format, {"json", "text"});
  f.OneOf("mq.mqtt.qos", std::to_string(c.MQ.MQTT.Qos), {"0", "1"});

  // A key set nowhere keeps the field's own value.
  if (auto t = f.ByName<int64_t>("script.timeout", settings::ParseInt); t && *t < 0) {
    f.ByNameRefuse("script.timeout", common::Format("%d is negative (0 means no limit)", *t));
  } else if (t) {
    c.Script.Timeout = *t;
  }
  if (auto b = f.ByName<uint64_t>("server.readBuffer", settings::ParseUint)) c.Server.ReadBuffer = *b;
  if (auto r = f.ByName<uint64_t>("script.maxRecords", settings::ParseUint)) c.Script.MaxRecords = *r;
  if (auto b = f.ByName<uint64_t>("store.maxBytes", settings::ParseUint)) c.Store.MaxBytes = *b;
  if (auto e = f.ByName<uint64_t>("store.maxEntries", settings::ParseUint)) c.Store.MaxEntries = *e;
  if (auto m = f.ByName<uint64_t>("mq.maxMessageSize", settings::ParseUint)) c.MQ.MaxMessageSize = *m;
  c.Pprof = f.ByName<bool>("pprof", settings::ParseBool).value_or(false);
  if (auto m = f.ByName<uint64_t>("script.memoryLimit", settings::ParseUint); m && *m < kMinScriptMemoryMiB) {
    f.ByNameRefuse("script.memoryLimit",
                   common::Format("%d is below the smallest limit, %d (MiB)", *m, kMinScriptMemoryMiB));
  } else if (m) {
    c.Script.MemoryLimit = *m;
  }
  c.Server.Port = f.Later<uint64_t>("server.port", settings::ParseUint);
  c.Ops.Listen = f.Joined("ops.listen").value_or("");
  c.Ops.PprofListen = f.Joined("ops.pprofListen").value_or("127.0.0.1:10062");
  // A list, or one comma-separated text. Unset: node_modules in the working folder and next to
  // the settings folder.
  if (auto paths = f.Joined("script.modulePaths")) {
    c.Script.ModulePaths = settings::SplitList(*paths);
  } else {
    std::string dir = f.Joined("config").value_or("./etc/");
    c.Script.ModulePaths = {"node_modules",
                            (std::filesystem::path(dir) / ".." / "node_modules").lexically_normal().string()};
  }
  return f.Result();
}

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

// The contradictions of the log settings that would otherwise only show as logs in the wrong place.
void CheckLogOutput(const Store& s, std::vector<std::string>& warnings) {
  auto output = s.Get("log.output", false);
  auto file = s.Get("log.outputFile", false);
  std::string outputText = output ? output->value.text : "";
  bool fileSet = file && !text::TrimAsciiSpace(file->value.text).empty();
  if (fileSet && outputText != "file") {
    warnings.push_back(common::Format(
        "log.outputFile 为 %s (%s), 但 log.output 为 \"%s\" (%s): 日志不写入该文件; 写入文件需设置 log.output 为 file",
        file->value.text, file->origin, outputText, output ? output->origin : "unset"));
  } else if (!fileSet && outputText == "file") {
    warnings.push_back(common::Format("log.output 为 file (%s), 但未设置 log.outputFile: 日志写往标准输出",
                                      output->origin));
  }
}

}  // namespace

void ApplyDerivedSettings(Config& c) {
  GrpcConfig& g = c.DriverGrpc;
  if (g.Health.RequestTime == 0) g.Health.RequestTime = 10;
  if (g.Health.Retry == 0) g.Health.Retry = 3;
  if (g.WaitTime == 0) g.WaitTime = 5;
  c.Log.syslog.projectId = c.Project;
  c.Log.syslog.serviceName = common::Format("%s-%s-%s", c.Project, c.ServiceID, c.Driver.ID);
}

std::vector<std::string> SettingsSearchFolders() {
  std::vector<std::string> folders(std::begin(kSettingsFolders), std::end(kSettingsFolders));
  const char* system = std::getenv(kSystemSettingsFolderVariable);
  if (system != nullptr && *system != '\0') folders.back() = system;
  return folders;
}

std::optional<LoadFailure> LoadSettings(const std::vector<std::string>& args, LoadedSettings& out,
                                        Invocation* invocation) {
  Invocation ignored;
  Invocation& inv = invocation ? *invocation : ignored;
  Flags flags;
  if (auto failure = ParseFlags(args, flags, inv)) return failure;

  auto store = std::make_shared<Store>();
  settings::RegisterDefaults(*store);
  for (const settings::KeyInfo& k : settings::KnownKeys()) store->Declare(k.key);
  store->SetFlag("project", "project", flags.project, flags.projectSet);
  store->SetFlag("serviceId", "serviceId", flags.serviceId, flags.serviceIdSet);
  store->SetFlag("groupId", "groupId", flags.groupId, flags.groupIdSet);
  store->SetFlag("config", "config", flags.config, flags.configSet);

  // An explicit folder is the only one: falling back to another file would hide the mistake.
  std::vector<std::string> folders;
  if (flags.configSet) {
    folders.push_back(flags.config);
  } else {
    folders = SettingsSearchFolders();
  }
  auto file = settings::ReadSettingsFile(folders);
  if (!file.ok()) return LoadFailure{1, "读取配置错误, " + file.error().Text(), ""};
  std::string path = file->path;
  store->SetFile(file->path, std::move(file->values));

  LoadedSettings loaded;
  if (Error err = FillConfig(*store, loaded.config, loaded.groupId)) {
    return LoadFailure{1, "配置解析错误:  " + err.Text(), ""};
  }
  ApplyDerivedSettings(loaded.config);

  // A few names are enough to spot a typo; a file of thousands of stray keys gets a count, not a
  // line each.
  const std::vector<std::string> unknown = store->UnknownFileKeys();
  for (size_t i = 0; i < unknown.size() && i < kShownUnknownKeys; ++i) {
    loaded.warnings.push_back(common::Format("配置文件 %s 中的配置项 %s 不是已知的配置项, 已忽略", path, unknown[i]));
  }
  if (unknown.size() > kShownUnknownKeys) {
    loaded.warnings.push_back(
        common::Format("... and %d more unknown keys in %s", unknown.size() - kShownUnknownKeys, path));
  }
  CheckLogOutput(*store, loaded.warnings);
  loaded.filePath = std::move(path);
  loaded.store = std::move(store);
  out = std::move(loaded);
  return std::nullopt;
}

void PrintLoadError(const std::string& message) {
  std::string line = LocalTimestamp() + " " + OneLine(message) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

std::string EffectiveSettings(const LoadedSettings& loaded) {
  const std::shared_ptr<const Store> s = loaded.store ? loaded.store : std::make_shared<const Store>();
  std::string out;
  for (const settings::KeyInfo& k : settings::KnownKeys()) {
    auto f = s->Get(k.key, true);
    std::string value;
    std::string origin = "unset";
    if (f) {
      origin = f->origin;
      if (f->value.kind == Value::Kind::List) {
        for (size_t i = 0; i < f->value.items.size(); ++i) value += (i ? "," : "") + f->value.items[i];
      } else {
        value = f->value.text;
      }
      if (k.secret && !value.empty()) value = "******";
    }
    out += common::Format("%s = %s  (%s)\n", std::string(k.key), value, origin);
  }
  return out;
}

LoadedSettings LoadSettingsOrExit(int argc, char** argv, std::string_view version, Invocation& invocation) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  invocation.version = std::string(version);
  LoadedSettings loaded;
  auto failure = LoadSettings(args, loaded, &invocation);
  if (!failure) return loaded;
  if (failure->exitCode != 1) {
    std::fputs(failure->usage.c_str(), stdout);
    std::fflush(stdout);
    std::exit(failure->exitCode);
  }
  PrintLoadError(failure->message);
  std::exit(failure->exitCode);
}

}  // namespace brisklet::sdk
