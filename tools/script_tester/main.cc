// brisklet-script-tester: runs datagrams through a data-processing script as the driver would and
// shows the records, the points, the messages that would be published and every log line.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include <CLI/CLI.hpp>

#include "common/cli_man_page.h"
#include "common/text.h"
#include "script_tester/case_run.h"
#include "script_tester/inputs.h"
#include "script_tester/report.h"
#include "script_tester/script_tester.h"

namespace brisklet {
namespace {

using namespace scripttester;

constexpr int kUsage = 2;

// Writes straight to a descriptor because the report may go to a duplicate of standard output that
// std::cout does not know. A write may take just part of the text, so the loop goes on from
// `done`; an interrupted call is repeated, and any other failure drops the rest without a message.
void Emit(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Returns the status so that callers can report and leave in one statement.
int Usage(const std::string& message) {
  std::cerr << "brisklet-script-tester: " << message << "\n";
  return kUsage;
}

// The stream is closed before its state is read, since buffered text may fail to reach the disk
// only at that point. A file that could not be opened also gives false.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return static_cast<bool>(f);
}

// --cases: every case of every file; the report on `out`.
int RunCases(int out, const std::vector<std::string>& files, const RunOptions& options, const std::string& junit,
             bool update) {
  std::vector<FileResult> results;
  // Two flags because the causes have different statuses: a file that does not load ends in 2, a
  // failed case or a script that cannot run in 1.
  bool badFile = false, allPassed = true;
  for (const std::string& path : files) {
    std::string text;
    auto file = LoadCaseFile(path);
    if (!file) {
      badFile = true;
      // A file that failed to load still gets an entry, so the summary and the JUnit report
      // account for it, and the remaining files run.
      results.push_back({path, file.error().Text(), {}});
      Emit(out, "ERROR " + file.error().Text() + "\n");
      continue;
    }
    Emit(out, file->path + "\n");
    FileResult r;
    try {
      // RunCaseFile appends to `text` as it goes. If it throws, the report of the cases done so
      // far is still there and the error line is added after it.
      r = RunCaseFile(*file, options, text);
    } catch (const std::exception& e) {
      // A value the checks did not foresee costs this file, not the run.
      r = {path, std::string("cannot check the cases: ") + e.what(), {}};
      text += "ERROR " + path + ": " + r.error + "\n";
    }
    Emit(out, text);
    // A script that could not run leaves no cases behind, so without the test of `error` the loop
    // below would find nothing wrong and the file would count as passed.
    allPassed = allPassed && r.error.empty();
    for (const CaseResult& c : r.cases) allPassed = allPassed && c.mismatches.empty();
    // A file whose script did not run has no observations, so it is left as it is. Failed cases do
    // not prevent the update; they are what it is for.
    if (update && r.error.empty()) {
      std::string updated;
      try {
        // A failure from here to the end of the update leaves the function at once: later files
        // are not run, and neither the summary nor the JUnit report is written.
        updated = UpdatedFile(*file, r);
      } catch (const std::exception& e) {
        std::cerr << "brisklet-script-tester: cannot update " << path << ": " << e.what() << "\n";
        return 1;
      }
      // Beside it first: a failed write must not leave the author's file half written.
      std::string temp = path + ".update";
      std::error_code ec;
      // The rename is tried only after a complete write. The comma discards its result and makes
      // `ec` the value tested. The temporary file lies in the same directory, so the rename stays
      // within one file system and replaces the old file in one step.
      if (!WriteFile(temp, updated) || (std::filesystem::rename(temp, path, ec), ec)) {
        std::filesystem::remove(temp, ec);
        std::cerr << "brisklet-script-tester: cannot write " << path << "\n";
        return 1;
      }
      Emit(out, "updated " + path + "\n");
    }
    // The result is moved away here, so the verdict and the update must have used it before.
    results.push_back(std::move(r));
  }
  Emit(out, CasesSummary(results));
  // An unwritable JUnit file gives 1 even if a cases file was bad, because this return comes
  // before the status is chosen.
  if (!junit.empty() && !WriteFile(junit, JunitXml(results))) {
    std::cerr << "brisklet-script-tester: cannot write " << junit << "\n";
    return 1;
  }
  if (badFile) return kUsage;
  return allPassed ? 0 : 1;
}

}  // namespace
}  // namespace brisklet

// Parses the flags, then takes one of three ways: print the man page, hand over to RunCases, or
// run the datagrams given by flags. The last way loads all input before it builds the tester, so a
// bad file ends with status 2 before any script runs. After that, 1 means that the script could
// not be set up or that a datagram failed.
int main(int argc, char** argv) {
  using namespace brisklet;  // NOLINT: the entry point, outside our namespace
  // The text appears in --help and is also the man page's description, so its blank lines matter:
  // they become paragraph breaks there.
  CLI::App app{
      "Runs datagrams through a data-processing script as the Brisklet driver would, and prints the records\n"
      "the handler returns, the points they become, the point messages that would be published and every\n"
      "line the pipeline logs. Needs no gateway and no broker.\n\n"
      "Exit status: 0 when every datagram gave what it must (with --instance: at least one point, and every\n"
      "point published; without: at least one record; with --strict, also no warning or error logged);\n"
      "1 when a datagram did not, or the script does not compile; 2 for a usage error (flags, unreadable\n"
      "or malformed files, bad hex).\n\n"
      "With --cases, runs the cases files instead (each lists datagrams and what must come of them; see\n"
      "README \"Decoder cases\"), prints every mismatch and \"N passed, M failed\", and exits 0 when every case\n"
      "passed, 1 when one did not (or its script does not compile), 2 for a malformed cases file."};
  std::string scriptFile, instanceFile, from = "127.0.0.1:50000", project = "default", group;
  std::vector<std::string> hex, frames, files, pcaps;
  // Stays empty unless --port is given, which lets the code tell an absent filter from a chosen
  // port.
  std::optional<uint16_t> pcapPort;
  int64_t timeout = 5;
  unsigned logLevel = 4;
  bool asJson = false;
  bool strict = false;
  std::vector<std::string> casesFiles;
  std::string nowText, junit;
  bool update = false;
  app.add_option("--script", scriptFile, "the data-processing script (JavaScript defining handler(client, data));\n"
                                         "optional when the --instance file has a parseHandler")
      ->type_name("FILE");
  app.add_option("--instance", instanceFile, "an instance configuration (tables, devices, data points, parseHandler)")
      ->type_name("FILE");
  // With extra arguments off, one flag takes one value, so the n-th --hex belongs to the n-th
  // element of `hex`. The loop that restores the order of the flags depends on this, for the other
  // three datagram options too.
  auto* hexOpt = app.add_option("--hex", hex, "a datagram in hex, e.g. \"01 00d7 01e0\" (repeatable)")
                     ->allow_extra_args(false)
                     ->type_name("HEX");
  auto* framesOpt = app.add_option("--frames", frames, "a file of hex datagrams, one per line, # comments (repeatable)")
                        ->allow_extra_args(false)
                        ->type_name("FILE");
  auto* fileOpt = app.add_option("--file", files, "a binary file sent as one datagram (repeatable)")
                      ->allow_extra_args(false)
                      ->type_name("FILE");
  auto* pcapOpt = app.add_option("--pcap", pcaps,
                                 "a capture (pcap or pcapng, as tcpdump -w or Wireshark write it): each UDP\n"
                                 "datagram in it, from its recorded sender (repeatable)")
                      ->allow_extra_args(false)
                      ->type_name("FILE");
  app.add_option("--port", pcapPort, "with --pcap: only the datagrams sent to this UDP port")
      ->check(CLI::Range(1, 65535))
      ->type_name("N");
  app.add_option("--from", from, "the sender the script sees (client.remoteAddr); a --pcap datagram's is its own")
      ->type_name("HOST:PORT")
      ->capture_default_str();
  app.add_option("--timeout", timeout, "seconds one handler call may take (script.timeout); 0: no limit")
      ->type_name("SECONDS")
      ->capture_default_str();
  app.add_option("--project", project, "the project setting (second topic segment)")->capture_default_str();
  app.add_option("--group", group, "the group id setting, shown with the log lines");
  app.add_option("--log-level", logLevel, "log lines shown: 0-2 errors, 3 also warnings, 4 also info, 5 also debug")
      ->check(CLI::Range(0u, 5u))
      ->type_name("N")
      ->capture_default_str();
  app.add_flag("--strict", strict, "a datagram also fails when the pipeline logged a warning or an error for it");
  app.add_flag("--json", asJson, "print one JSON document instead of the readable report");
  app.add_option("--now", nowText, "a fixed clock: what Date.now(), new Date() and moment() return, and the time of\n"
                                   "points without their own (ISO 8601, e.g. 2024-05-01T12:00:00Z, or epoch ms)")
      ->type_name("TIME");
  // Extra arguments stay allowed here, so several files can follow a single --cases.
  auto* casesOpt =
      app.add_option("--cases", casesFiles, "run the cases files (YAML or JSON) and check what came of each case")
          ->type_name("FILE");
  app.add_option("--junit", junit, "with --cases: also write the results as JUnit XML")->type_name("FILE");
  app.add_flag("--update", update, "with --cases: write what was observed into each cases file, for review");
  // For the build: the man page, made from the options above.
  bool manPage = false;
  // The empty group keeps the flag out of the --help text.
  app.add_flag("--man-page", manPage, "print the brisklet-script-tester(1) man page and exit")->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help or the error and returns 0 for --help. Its various error codes are all
    // turned into 2, as the documented statuses require.
    int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  if (manPage) {
    manpage::Page page;
    page.name = "brisklet-script-tester";
    page.summary = "run datagrams through a Brisklet data-processing script";
    page.description = manpage::Escape(app.get_description()) + "\n";
    // "broker.\n\nExit" becomes "broker.\n.PP\nExit". A replacement removes the blank line it
    // found and brings none of its own, so the search comes to an end.
    for (size_t at; (at = page.description.find("\n\n")) != std::string::npos;) {
      page.description.replace(at, 2, "\n.PP\n");
    }
    page.sections.emplace_back("SEE ALSO", ".BR brisklet (8)\n");
    Emit(STDOUT_FILENO, manpage::Render(app, page));
    return 0;
  }
  // Zero passes because it stands for no limit.
  if (timeout < 0) return Usage("--timeout must be 0 or more");
  std::optional<int64_t> now;
  // Without --now the optional stays empty and the real clock is used. The value is read before
  // the modes part, so it serves both.
  if (!nowText.empty()) {
    auto t = ParseInstant(nowText);
    if (!t) return Usage("--now: " + t.error().Text());
    now = *t;
  }
  if (casesOpt->count() == 0 && (!junit.empty() || update)) return Usage("--junit and --update go with --cases");
  if (casesOpt->count() > 0) {
    // These flags would compete with what the cases file says, so they are refused rather than
    // ignored. The `from` setting is not among them: it is passed on as an option.
    if (!hex.empty() || !frames.empty() || !files.empty() || !scriptFile.empty() || !instanceFile.empty() || asJson) {
      return Usage("--cases takes its script, instance and datagrams from the cases file; drop --script, --instance, "
                   "--hex, --frames, --file and --json");
    }
    // Checked here though the text itself is passed on, so that a bad address is one usage error
    // before any file runs.
    if (auto s = ParseSender(from); !s) return Usage(s.error().Text());
    RunOptions options;
    options.now = now;
    options.sender = from;
    options.project = project;
    options.group = group;
    options.timeoutSeconds = timeout;
    options.logLevel = logLevel;
    options.strict = strict;
    // Standard output carries the report only; what scripts print goes to standard error.
    int out = dup(STDOUT_FILENO);
    if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::cerr << "brisklet-script-tester: cannot redirect standard output\n";
      return 1;
    }
    return RunCases(out, casesFiles, options, junit, update);
  }

  if (pcapPort && pcaps.empty()) return Usage("--port picks the datagrams of a --pcap capture; give --pcap FILE");
  // Parsed even if all datagrams come from captures, so a malformed --from is reported in that
  // case too.
  auto sender = ParseSender(from);
  if (!sender) return Usage(sender.error().Text());

  // Datagrams in the order their flags were given.
  std::vector<Datagram> datagrams;
  // Counts how often an option has come up so far. For --hex A --file f --hex B the loop takes
  // hex[0], files[0] and hex[1], and the last is labelled "--hex 2". Going through the vectors one
  // after another would lose that order, which matters to scripts that keep state between
  // datagrams.
  std::map<const CLI::Option*, size_t> seen;
  for (const CLI::Option* opt : app.parse_order()) {
    Source source;
    const std::vector<std::string>* values;
    if (opt == hexOpt) {
      source = Source::Hex, values = &hex;
    } else if (opt == framesOpt) {
      source = Source::Frames, values = &frames;
    } else if (opt == fileOpt) {
      source = Source::File, values = &files;
    } else if (opt == pcapOpt) {
      source = Source::Pcap, values = &pcaps;
    } else {
      // Flags that name no datagram are passed over before `source` and `values`, still unset for
      // them, are used.
      continue;
    }
    size_t i = seen[opt]++;
    std::vector<std::string> notes;
    auto got = LoadDatagrams(source, values->at(i), i + 1, pcapPort, &notes);
    if (!got) return Usage(got.error().Text());
    // Notes do not stop the run, and on standard error they stay out of the report and the JSON
    // document.
    for (const std::string& n : notes) std::cerr << "brisklet-script-tester: " << values->at(i) << ": " << n << "\n";
    for (Datagram& d : *got) datagrams.push_back(std::move(d));
  }
  if (datagrams.empty()) return Usage("no datagram: give --hex, --frames, --file or --pcap (--help shows them)");

  Setup setup;
  Overview overview;
  if (!instanceFile.empty()) {
    auto instance = LoadInstance(instanceFile);
    if (!instance) return Usage(instance.error().Text());
    setup.instance = std::move(*instance);
    overview.instance = instanceFile;
    overview.tables = setup.instance->Models.size();
  }
  // A parseHandler of nothing but white space counts as none, so it leads to the "no script"
  // message instead of an empty script being run.
  bool instanceScript = setup.instance && !text::TrimSpace(setup.instance->Config.Settings.ParseScript).empty();
  // --script wins over the instance's parseHandler, and the label says so, which lets one try a
  // changed script against an unchanged instance file.
  if (!scriptFile.empty()) {
    auto text = ReadWholeFile(scriptFile);
    if (!text) return Usage(text.error().Text());
    setup.script = std::move(*text);
    overview.script = scriptFile + (instanceScript ? " (instead of the parseHandler of " + instanceFile + ")" : "");
  } else if (instanceScript) {
    setup.script = setup.instance->Config.Settings.ParseScript;
    overview.script = "parseHandler of " + instanceFile;
  } else {
    return Usage(instanceFile.empty() ? "no script: give --script FILE or an --instance file with a parseHandler"
                                      : "no script: " + instanceFile + " has no parseHandler; give --script FILE");
  }
  setup.project = project;
  setup.group = group;
  setup.timeout = std::chrono::seconds(timeout);
  setup.logLevel = logLevel;

  // With --json, standard output carries the document only: what scripts print (console.log) and
  // the context store's lines go to standard error instead.
  int out = STDOUT_FILENO;
  if (asJson) {
    // The same order as for --cases: keep the original output first, then redirect. It has to
    // happen before the tester is built, since a script may print while it is loaded.
    out = dup(STDOUT_FILENO);
    if (out < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      std::cerr << "brisklet-script-tester: cannot redirect standard output\n";
      return 1;
    }
  }

  // `setup` is moved from here on, so what the overview needs from the instance was copied before,
  // and whether there is an instance is asked of the tester below.
  auto tester = ScriptTester::New(std::move(setup));
  if (!tester) {
    std::cerr << "brisklet-script-tester: " << overview.script << ": " << tester.error().Text() << "\n";
    return 1;
  }
  (*tester)->SetClock(now);
  overview.devices = (*tester)->DeviceCount();
  // Taken before the first datagram runs, so these lines appear in the overview and not under a
  // datagram.
  overview.setupLog = (*tester)->TakeSetupLog();
  bool withInstance = (*tester)->HasInstance();

  if (!asJson) Emit(out, TextOverview(overview));
  // Kept for the end: the JSON document and the summary both need the results of the whole run.
  std::vector<Outcome> outcomes;
  bool allOk = true;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // The recorded sender has precedence over --from. It is copied before the datagram is moved
    // into the outcome below; the other way round, the moved-from entry would be read.
    const driver::UdpAddr from = datagrams[i].sender.value_or(*sender);
    if (!asJson) Emit(out, TextDatagramHeader(i + 1, datagrams[i], from));
    Outcome o;
    o.datagram = std::move(datagrams[i]);
    o.report = (*tester)->Run(from, o.datagram.bytes);
    o.ok = Succeeded(o.report, withInstance, strict);
    // A failed datagram does not end the loop; the rest still run, in the same tester.
    allOk = allOk && o.ok;
    // The readable report comes out datagram by datagram, so a slow handler shows where it is.
    // JSON has to wait, as it is a single document.
    if (!asJson) Emit(out, TextDatagram(o, withInstance));
    outcomes.push_back(std::move(o));
  }
  if (asJson) {
    Emit(out, JsonReport(overview, outcomes));
  } else {
    Emit(out, TextSummary(outcomes));
  }
  // The arrow reaches the pointer inside the result, so this destroys the tester itself, after the
  // report has been written.
  tester->reset();
  return allOk ? 0 : 1;
}
