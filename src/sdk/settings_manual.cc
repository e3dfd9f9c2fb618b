/*
 * Renders the settings table twice, as Markdown rows and as roff paragraphs, and builds the whole
 * manual page around the second form. Both renderings take limits from Allowed and defaults from
 * DefaultText, so a changed row reaches both. ManPage adds the other sections as fixed text, which
 * does not follow the table or the code it describes, and hands the page with the command line to
 * manpage::Render.
 */
#include "sdk/settings_manual.h"

#include "common/cli_man_page.h"
#include "common/format.h"
#include "sdk/settings_store.h"
#include "sdk/settings_table.h"

namespace brisklet::sdk::settings {

namespace {

// What a row allows beyond its type, as one phrase ("1-65535", "one of json, text").
std::string Allowed(const Setting& s) {
  std::string out;
  const Range& r = s.range;
  // A default-constructed Range stands for no limit. For a numeric row, minimum 0 with an open top
  // gives "not negative", minimum 1 gives "at least 1", and 1 to 65535 gives "1-65535".
  const bool bounded = r.min != Range{}.min || r.max != Range{}.max;
  if (bounded && (s.to.kind == Kind::Int || s.to.kind == Kind::Uint || s.to.kind == Kind::OptInt)) {
    if (r.max == Range{}.max && r.min == 0) {
      out = "not negative";
    } else if (r.max == Range{}.max) {
      out = common::Format("at least %d", r.min);
    } else {
      out = common::Format("%d-%d", r.min, r.max);
    }
  }
  if (!s.choices.empty()) {
    // A row with both kinds of limit joins them, as in "1-5; one of 1, 3".
    out += out.empty() ? "one of " : "; one of ";
    for (size_t i = 0; i < s.choices.size(); ++i) out += (i ? ", " : "") + std::string(s.choices[i]);
  }
  return out;
}

// Gives "" both for a row without a default and for one whose default is empty; a caller that must
// tell them apart tests defaultValue itself. A non-empty secret default becomes "(built in)",
// which keeps its text out of the documentation.
std::string DefaultText(const Setting& s) {
  if (s.defaultValue == nullptr) return "";
  if (s.secret && s.defaultValue[0] != '\0') return "(built in)";
  return s.defaultValue;
}

}  // namespace

std::string MarkdownTable() {
  std::string out = "| Key | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& s : Table()) {
    std::string meaning(s.doc);
    if (std::string allowed = Allowed(s); !allowed.empty()) meaning += " (" + allowed + ")";
    if (s.secret) meaning += "; a secret, never shown";
    std::string def = DefaultText(s);
    // A non-empty def implies that defaultValue is not null, so its first character can be read.
    // Without a default, or with an empty one, the cell stays blank.
    if (!def.empty() && s.defaultValue[0] != '\0') def = "`" + def + "`";
    out += common::Format("| `%s` | %s | %s |\n", std::string(s.key), def, meaning);
  }
  return out;
}

std::string ManPageSettings() {
  std::string out;
  for (const Setting& s : Table()) {
    // .TP takes the next line as the paragraph's tag, so the .B line with the key has to follow it
    // directly.
    out += ".TP\n.B " + manpage::Escape(s.key) + "\n";
    out += manpage::Escape(s.doc) + ".\n.br\n";
    const std::string underscores = Store::EnvAltName(s.key), dots = Store::EnvName(s.key);
    // A key without a dot, such as pprof, has one variable name instead of two.
    std::string facts = underscores == dots ? "Variable " + dots : "Variable " + underscores + " or " + dots;
    facts += "; " + std::string(KindName(s.to.kind));
    // A missing default adds nothing here, while an empty one reads "default empty".
    if (std::string def = DefaultText(s); s.defaultValue != nullptr) {
      facts += "; default " + (def.empty() ? std::string("empty") : def);
    }
    if (std::string allowed = Allowed(s); !allowed.empty()) facts += "; " + allowed;
    if (s.secret) facts += "; a secret: never logged, masked in listings";
    out += manpage::Escape(facts) + ".\n";
  }
  return out;
}

std::string ManPage(const CLI::App& cli, std::string_view version) {
  manpage::Page page;
  page.name = "brisklet";
  page.section = 8;
  page.summary = "UDP ingestion driver of the IoT platform";
  page.version = std::string(version);
  // This text is already roff and is not escaped here: hyphens carry their own backslash, and a
  // macro works only at the start of a line.
  page.description =
      "Field devices send UDP datagrams; a data\\-processing script (JavaScript, handler(client, data)) decodes "
      "each into records, which\n.B brisklet\nmaps to the devices and data points the platform's driver gateway "
      "configures and publishes as point messages on MQTT, RabbitMQ or Kafka. The gateway controls it over gRPC.\n"
      ".PP\nRun as the systemd service\n.BR brisklet .\n"
      ".PP\n.B brisklet \\-\\-check\\-config\n"
      "checks the settings as a start would (values, ranges, the log file, TLS files, the UDP port) and lists every "
      "key with the value in effect and where it came from, secrets masked.\n";
  page.sections.emplace_back(
      "SETTINGS",
      "Each key is taken from the first of: a command\\-line flag (project, serviceId, groupId), its environment "
      "variable, the settings file, its built\\-in default. Keys are case\\-insensitive; numbers and booleans may "
      "be written as text, a list as one comma\\-separated text. A value that does not convert or is outside what "
      "its key allows stops the start with an error naming the key and where its value came from.\n" +
          ManPageSettings());
  page.sections.emplace_back(
      "ENVIRONMENT",
      ".TP\n.B CONFIG_PORT\nThe UDP port (1\\-65535); when present it wins over\n.BR server.port ;\n"
      "0 or below falls back to it.\n"
      ".TP\n.I KEY\nEvery settings key, in upper case with each dot made an underscore (MQ_MQTT_HOST) or kept "
      "(MQ.MQTT.HOST, which wins); see SETTINGS. An empty variable counts as unset.\n");
  // The folders are spelled out here, not taken from kSettingsFolders in settings.h, so a change
  // there has to be repeated.
  page.sections.emplace_back(
      "FILES",
      ".TP\n.I ./etc/config.yaml\nThe settings file when\n.B \\-\\-config\nnames no folder (YAML).\n"
      ".TP\n.I /etc/brisklet/config.yaml\nThe settings file when ./etc/ holds none; installed by the package.\n"
      ".TP\n.I /etc/brisklet/environment\nVariables of the service (passwords may go here).\n"
      ".TP\n.I /lib/systemd/system/brisklet.service\nThe unit.\n");
  page.sections.emplace_back(
      "SIGNALS",
      ".TP\n.B SIGTERM, SIGINT\nStop: the UDP server (after the datagram in hand), the gateway link, the queue; "
      "exit 0. A second one during the stop exits 1 at once.\n"
      ".TP\n.B SIGHUP\nReopen the log file (logrotate,\n.BR \"systemctl reload brisklet\" );\n"
      "the service goes on.\n");
  // For loading failures these statuses have to agree with LoadFailure::exitCode in settings.h.
  page.sections.emplace_back(
      "EXIT STATUS",
      ".TP\n.B 0\nStopped by a signal; \\-\\-help, \\-\\-version, a passing \\-\\-check\\-config.\n"
      ".TP\n.B 1\nThe settings cannot be used, or the start failed (one line on standard error, or the log).\n"
      ".TP\n.B 2\nA command\\-line error; the usage is printed.\n");
  page.sections.emplace_back("SEE ALSO",
                             ".BR brisklet\\-script\\-tester (1),\n.BR systemctl (1),\n.BR journalctl (1)\n");
  return manpage::Render(cli, page);
}

}  // namespace brisklet::sdk::settings
