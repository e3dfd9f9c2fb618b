/*
 * Turns the command line, one settings file and the built-in defaults into a LoadedSettings.
 * LoadSettings parses the flags, puts every source into a Store, lets Filler convert the store's
 * values row by row along the settings table, and then fills in derived values and collects
 * warnings. The result reaches the caller only when all of this succeeded; otherwise a LoadFailure
 * carries the exit code and text. EffectiveSettings later walks the same table and the kept store
 * to show each value with its origin, and LoadSettingsOrExit ends the process on any failure.
 */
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
#include "sdk/settings_manual.h"
#include "sdk/settings_table.h"
#include "sdk/settings_store.h"

namespace brisklet::sdk {

using common::Error;
using settings::Found;
using settings::Store;
using settings::Value;

namespace {

// The initial texts are the flags' defaults. The booleans tell a typed flag from a default one,
// which the text cannot: `--project default` leaves the same string but sets projectSet.
struct Flags {
  std::string project = "default";
  std::string serviceId;
  std::string groupId;
  std::string config = "./etc/";
  bool projectSet = false, serviceIdSet = false, groupIdSet = false, configSet = false;
};

// An empty result means the start goes on. A LoadFailure is also how help, version and the man
// page end the run, with code 0 and the text in the usage part; a command line that does not parse
// gives code 2.
std::optional<LoadFailure> ParseFlags(const std::vector<std::string>& args, Flags& f, Invocation& inv) {
  CLI::App cli{"Brisklet: UDP ingestion driver of the IoT platform. Settings are read from the --config folder, "
               "else from ./etc/, else from /etc/brisklet/.",
               "brisklet"};
  // TakeLast lets a repeated flag override the earlier one, so `--project a --project b` gives b
  // and not a parse error.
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
  // For the build: the man page, made from these flags and the settings table.
  bool manPage = false;
  // The empty group hides the option from --help.
  cli.add_flag("--man-page", manPage, "print the brisklet(8) man page and exit")->group("");
  // inv.version has to be filled in before the call, or the text says "unknown".
  cli.set_version_flag("--version", "brisklet " + (inv.version.empty() ? std::string("unknown") : inv.version),
                       "print the version and exit");

  // parse wants an argv of writable pointers with the program name first. The pointers are taken
  // only once argvText is complete, because a growing vector could move the strings and leave them
  // dangling.
  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.emplace_back("brisklet");
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  // The help and version exceptions derive from ParseError, so they must be caught ahead of it;
  // otherwise both would end with code 2.
  try {
    cli.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return LoadFailure{0, "", cli.help()};
  } catch (const CLI::CallForVersion& v) {
    return LoadFailure{0, "", std::string(v.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    return LoadFailure{2, "", std::string(e.what()) + "\n" + cli.help()};
  }
  if (manPage) return LoadFailure{0, "", settings::ManPage(cli, inv.version)};
  f.projectSet = project->count() > 0;
  f.serviceIdSet = serviceId->count() > 0;
  f.groupIdSet = groupId->count() > 0;
  f.configSet = config->count() > 0;
  return std::nullopt;
}

// Fills the settings record from the store, row by row of the settings table, collecting every
// problem so that one run shows all of them.
class Filler {
 public:
  explicit Filler(const Store& s) : s_(s) {}

  // Catches a file that gives a plain value where a group of keys belongs; without this report the
  // keys below it would merely look unset.
  void Section(std::string_view key) {
    if (s_.FileHasLeaf(key)) Fail(key, "expected a section of keys, got a single value");
  }
  // Reads, stores, then checks one setting. Read has always reported something when it returns
  // false, so errors_.back() is this row's error. For a deferred row that error moves out of the
  // list into v.error, and the setter receives it instead of the load failing here. A key set
  // nowhere still reaches the setter, with v.present false.
  void Row(const settings::Setting& row, LoadedSettings& out) {
    settings::Converted v;
    const size_t before = errors_.size();
    if (!Read(row, v)) {
      if (!row.deferred) return;
      v.error = errors_.back();
      errors_.resize(before);
    }
    if (std::string why = row.to.set(out, v); !why.empty()) return Fail(row.key, why, v.origin);
    if (std::string why = settings::CheckAllowed(row, v); !why.empty()) Fail(row.key, why, v.origin);
  }
  // True when nothing but the built-in default gives `key`.
  bool FromDefault(std::string_view key) const {
    // Compares the origin text literally; if the store worded it differently, the ports for TLS
    // would no longer be adjusted.
    auto f = s_.Get(key, false);
    return f && f->origin == "built-in default";
  }
  bool Set(std::string_view key) const { return s_.Get(key, true).has_value(); }
  std::optional<std::string> Text(std::string_view key) const {
    auto f = s_.Get(key, true);
    if (!f || f->value.kind != Value::Kind::Scalar) return std::nullopt;
    return f->value.text;
  }

  Error Result() const {
    if (errors_.empty()) return {};
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) text += (i ? "; " : "") + errors_[i];
    return Error::New(text);
  }

 private:
  // False after reporting a value that does not convert; `v.present` stays false for a key set
  // nowhere.
  bool Read(const settings::Setting& row, settings::Converted& v) {
    using settings::Kind;
    const std::string_view key = row.key;
    if (row.to.kind == Kind::List) {
      auto f = s_.Get(key, true);
      // A key set nowhere is no error: true, with v.present still false.
      if (!f) return true;
      v.present = true;
      v.origin = f->origin;
      if (f->value.kind == Value::Kind::Scalar) {
        v.list = settings::SplitList(f->value.text);
        return true;
      }
      if (f->value.nestedItems) return Fail(key, "list items must be single values", f->origin), false;
      // Empty items are dropped, so a stray blank entry does not become a value.
      for (const auto& item : f->value.items) {
        if (!item.empty()) v.list.push_back(item);
      }
      return true;
    }
    auto f = Scalar(key, row.joinsList);
    // Scalar returns nothing both for an unset key and for one it has already reported;
    // failedScalar_ tells the two apart.
    if (!f) return !failedScalar_;
    v.present = true;
    v.origin = f->origin;
    v.text = f->value.text;
    auto fail = [&](const Error& e) { return Fail(key, e.Text(), f->origin), false; };
    switch (row.to.kind) {
      case Kind::Int:
      case Kind::OptInt:
        if (auto i = settings::ParseInt(v.text); i.ok()) {
          v.i = *i;
        } else {
          return fail(i.error());
        }
        break;
      case Kind::Uint:
        if (auto u = settings::ParseUint(v.text); u.ok()) {
          v.u = *u;
        } else {
          return fail(u.error());
        }
        break;
      case Kind::Bool:
      case Kind::OptBool:
        if (auto b = settings::ParseBool(v.text); b.ok()) {
          v.b = *b;
        } else {
          return fail(b.error());
        }
        break;
      // The remaining kinds take the text as it is, already in v.text.
      default:
        break;
    }
    return true;
  }
  // Finds the single value of a key. The flag is reset first, since a failure left over from an
  // earlier row would turn an unset key into an error without a message.
  std::optional<Found> Scalar(std::string_view key, bool joinsList) {
    failedScalar_ = false;
    auto f = s_.Get(key, true);
    if (!f) {
      if (s_.HasKeysBelow(key)) {
        failedScalar_ = true;
        Fail(key, "expected a single value, got a section of keys");
      }
      return std::nullopt;
    }
    // A row that accepts a list in place of text gets the items joined, so h1 and h2 become
    // "h1,h2", under the list's origin.
    if (f->value.kind == Value::Kind::List && joinsList) {
      Found joined{Value::Scalar(""), f->origin};
      for (size_t i = 0; i < f->value.items.size(); ++i) joined.value.text += (i ? "," : "") + f->value.items[i];
      return joined;
    }
    if (f->value.kind == Value::Kind::List) {
      failedScalar_ = true;
      Fail(key, "expected a single value, got a list", f->origin);
      return std::nullopt;
    }
    return f;
  }
  void Fail(std::string_view key, std::string_view why) {
    errors_.push_back(common::Format("'%s': %s", std::string(key), std::string(why)));
  }
  void Fail(std::string_view key, std::string_view why, std::string_view origin) {
    errors_.push_back(common::Format("'%s': %s (%s)", std::string(key), std::string(why), std::string(origin)));
  }

  const Store& s_;
  std::vector<std::string> errors_;
  bool failedScalar_ = false;
};

// Every section the table's keys lie in ("mq", "mq.mqtt", "mq.mqtt.tls"), in table order.
std::vector<std::string> Sections() {
  std::vector<std::string> out;
  for (const settings::Setting& row : settings::Table()) {
    // Cuts the key at each dot: "a.b.c" gives "a" and "a.b" but not the full key, which is a value
    // and not a section.
    for (size_t dot = row.key.find('.'); dot != std::string_view::npos; dot = row.key.find('.', dot + 1)) {
      std::string section(row.key.substr(0, dot));
      if (std::find(out.begin(), out.end(), section) == out.end()) out.push_back(std::move(section));
    }
  }
  return out;
}

// Problems do not stop the walk, so `out` may be half filled when an error comes back;
// LoadSettings then discards it.
Error FillConfig(const Store& s, LoadedSettings& out) {
  Filler f(s);
  for (const std::string& section : Sections()) f.Section(section);
  for (const settings::Setting& row : settings::Table()) f.Row(row, out);
  Config& c = out.config;

  // ---- TLS ----
  // A port nobody set follows the scheme, as the clients of each ecosystem do: 8883 for MQTT over
  // TLS, 5671 for amqps. (Kafka brokers are listed with their ports; the link keeps 9224.)
  if (c.MQ.MQTT.TLS.Enabled && f.FromDefault("mq.mqtt.port")) c.MQ.MQTT.Port = 8883;
  // The test is on the origin and not on the number, so a port someone wrote down stays as written
  // even when it equals the default.
  if (c.MQ.Rabbit.TLS.Enabled && f.FromDefault("mq.rabbit.port")) c.MQ.Rabbit.Port = 5671;
  // ---- end TLS ----

  // Unset: node_modules in the working folder and next to the settings folder.
  if (!f.Set("script.modulePaths")) {
    std::string dir = f.Text("config").value_or("./etc/");
    // The path is worked out as text alone, so the folder need not exist: a config of /srv/b/etc/
    // gives /srv/b/node_modules.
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

// Each line break character becomes one space, which keeps a load error on a single line of
// stderr.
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
  // A file name of blanks alone counts as not set.
  bool fileSet = file && !text::TrimAsciiSpace(file->value.text).empty();
  if (fileSet && outputText != "file") {
    warnings.push_back(common::Format(
        "log.outputFile 为 %s (%s), 但 log.output 为 \"%s\" (%s): 日志不写入该文件; 写入文件需设置 log.output 为 file",
        file->value.text, file->origin, outputText, output ? output->origin : "unset"));
  } else if (!fileSet && outputText == "file") {
    // output is present here, since outputText can only be "file" when it was copied from it.
    warnings.push_back(common::Format("log.output 为 file (%s), 但未设置 log.outputFile: 日志写往标准输出",
                                      output->origin));
  }
}

}  // namespace

// A zero in the health check and wait settings means unset and becomes 10, 3 and 5, so zero itself
// cannot be configured. Runs after the table is filled because the syslog name is built from those
// values: project p, service s and driver d give "p-s-d".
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
  // The variable replaces the last folder of the list and leaves the earlier ones ahead of it; an
  // empty value counts as unset.
  if (system != nullptr && *system != '\0') folders.back() = system;
  return folders;
}

// Returns nothing on success. `out` is assigned in the last step, so it keeps its old content on
// every failure. `invocation` may be null when the caller does not need what the flags asked for.
std::optional<LoadFailure> LoadSettings(const std::vector<std::string>& args, LoadedSettings& out,
                                        Invocation* invocation) {
  Invocation ignored;
  Invocation& inv = invocation ? *invocation : ignored;
  Flags flags;
  if (auto failure = ParseFlags(args, flags, inv)) return failure;

  auto store = std::make_shared<Store>();
  settings::RegisterDefaults(*store);
  // Every key of the table is declared before the file is examined, because UnknownFileKeys
  // reports the file's keys that the store does not know.
  for (const settings::Setting& row : settings::Table()) store->Declare(row.key);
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
  if (Error err = FillConfig(*store, loaded)) {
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
  // Moved only now, as the warnings above still print the path.
  loaded.filePath = std::move(path);
  // The store stays with the settings so that EffectiveSettings can name the origin of each value.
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
  // Settings without a store get an empty one, so the listing still works.
  const std::shared_ptr<const Store> s = loaded.store ? loaded.store : std::make_shared<const Store>();
  std::string out;
  for (const settings::Setting& row : settings::Table()) {
    std::string value = row.to.show(loaded, settings::Style::Listing);
    auto f = s->Get(row.key, true);
    std::string origin = f ? f->origin : "unset";
    if (row.derivedFrom) {
      origin = std::string("derived from ") + row.derivedFrom;
    } else if (f && !row.secret) {
      // A value replaced as the settings loaded (a floor, the TLS port) shows what it replaced.
      std::string given = f->value.text;
      if (f->value.kind == Value::Kind::List) {
        given.clear();
        for (size_t i = 0; i < f->value.items.size(); ++i) given += (i ? "," : "") + f->value.items[i];
      }
      // A setting written as 0 and raised to 5 is listed as 5 with "says 0" after its origin.
      // Secrets skip this branch, since the given text would appear here unmasked.
      if (given != value) origin += " says " + given;
    }
    // An empty secret stays visibly empty, and the fixed six stars do not give away the length.
    if (row.secret && !value.empty()) value = "******";
    out += common::Format("%s = %s  (%s)\n", std::string(row.key), value, origin);
  }
  return out;
}

LoadedSettings LoadSettingsOrExit(int argc, char** argv, std::string_view version, Invocation& invocation) {
  // Leaves out the program name, and copes with an argc of 0, where there is none to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  invocation.version = std::string(version);
  LoadedSettings loaded;
  auto failure = LoadSettings(args, loaded, &invocation);
  if (!failure) return loaded;
  // Codes 0 and 2 carry text for stdout; code 1 is a settings error and goes to stderr with a time
  // stamp.
  if (failure->exitCode != 1) {
    std::fputs(failure->usage.c_str(), stdout);
    std::fflush(stdout);
    std::exit(failure->exitCode);
  }
  PrintLoadError(failure->message);
  std::exit(failure->exitCode);
}

}  // namespace brisklet::sdk
