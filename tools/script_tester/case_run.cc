/*
 * Runs the cases of a loaded file in order and turns the results into reports or a rewritten file.
 * RunCaseFile builds one ScriptTester and keeps it for the whole file, so what a case leaves in
 * the VM and context store is there for the next one unless that asks for a fresh start. Each run
 * is reduced to an observation and compared with the case's expectations, and both the observation
 * and the mismatches are kept in a CaseResult. CasesSummary, JunitXml and UpdatedFile work from
 * those results without running anything again. UpdatedFile matches results to YAML nodes by
 * index, so their order must stay that of the file.
 */
#include "script_tester/case_run.h"

#include <chrono>
#include <set>

#include "common/text.h"
#include "script_tester/inputs.h"
#include "script_tester/script_tester.h"

namespace brisklet::scripttester {

namespace {

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// Builds the tester a file asks for: its script (or its instance's parseHandler) and instance.
common::Result<std::unique_ptr<ScriptTester>> NewTester(const CaseFile& file, const RunOptions& options) {
  Setup setup;
  if (!file.instance.empty()) {
    auto instance = LoadInstance(file.instance);
    if (!instance) return instance.error();
    setup.instance = std::move(*instance);
  }
  // The file's own script wins over the instance's parseHandler. The instance is loaded first in
  // either case, since it also goes into the setup.
  if (!file.script.empty()) {
    auto text = ReadWholeFile(file.script);
    if (!text) return text.error();
    setup.script = std::move(*text);
  } else if (setup.instance && !text::TrimSpace(setup.instance->Config.Settings.ParseScript).empty()) {
    setup.script = setup.instance->Config.Settings.ParseScript;
  } else {
    return common::Error::New("no script: give \"script\", or an \"instance\" with a parseHandler");
  }
  setup.project = options.project;
  setup.group = options.group;
  setup.timeout = std::chrono::seconds(options.timeoutSeconds);
  setup.logLevel = options.logLevel;
  auto tester = ScriptTester::New(std::move(setup));
  if (!tester) {
    // Names where the script came from, as the tester's error alone would not tell a script file
    // from a parseHandler.
    return common::Error::New((file.script.empty() ? "parseHandler of " + file.instance : file.script) + ": " +
                              tester.error().Text());
  }
  return tester;
}

// Appends `s` escaped for use both as element text and inside a quoted attribute, hence the
// quotes. Invalid UTF-8 is replaced first; the bytes of multi-byte characters then pass through
// the default branch unchanged, since none of them is below 0x20.
void AppendXml(std::string& out, std::string_view s) {
  std::string valid;
  text::AppendValidUtf8(valid, s);
  for (char ch : valid) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        // XML 1.0 has no other control characters, not even escaped.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t' && ch != '\r') {
          out += "\xEF\xBF\xBD";
        } else {
          out += ch;
        }
    }
  }
}

std::string MismatchText(const std::string& caseName, const Mismatch& m) {
  return "  case " + Quoted(caseName) + ": " + m.path + "\n    expected: " + m.expected +
         "\n    actual:   " + m.actual + "\n";
}

// What --update writes for a case: the observation, without what would differ on the next run.
json::Doc Written(const CaseResult& r, const std::string& key) {
  // A field the observation lacks is written as null.
  json::Doc v = r.observed.contains(key) ? r.observed[key] : json::Doc(nullptr);
  // With a running clock the message's time differs on each run. Left out, it is not compared next
  // time; with a fixed clock it repeats and is kept.
  if (key == "published" && !r.clockFixed) {
    for (json::Doc& m : v) {
      if (m.contains("message") && m["message"].is_object()) m["message"].erase("time");
    }
  }
  // Log lines are cut down to level, module and msg. This replaces the whole list, so substring or
  // regex expectations in a failing "log" become literal lines.
  if (key == "log") {
    json::Doc lines = json::Doc::array();
    for (const json::Doc& l : v) {
      json::Doc w = json::Doc::object();
      w["level"] = l.value("level", "");
      if (l.contains("module")) w["module"] = l["module"];
      w["msg"] = l.value("msg", "");
      lines.push_back(std::move(w));
    }
    return lines;
  }
  return v;
}

// Short lists and maps of plain values (a record's values, an empty list) stay on one line.
bool OnOneLine(const json::Doc& v) {
  if (v.size() > 8) return false;
  for (const json::Doc& x : v) {
    if (x.is_structured()) return false;
  }
  return true;
}

void EmitJson(YAML::Emitter& e, const json::Doc& v) {
  // Flow applies to the next collection begun, so it must be sent before BeginMap or BeginSeq.
  if (v.is_structured() && OnOneLine(v)) e << YAML::Flow;
  if (v.is_object()) {
    e << YAML::BeginMap;
    for (const auto& [k, x] : v.items()) {
      e << YAML::Key << k << YAML::Value;
      EmitJson(e, x);
    }
    e << YAML::EndMap;
  } else if (v.is_array()) {
    e << YAML::BeginSeq;
    for (const json::Doc& x : v) EmitJson(e, x);
    e << YAML::EndSeq;
  } else if (v.is_string()) {
    // Quoted, so that text that looks like a number or a flag reads back as text.
    std::string s;
    text::AppendValidUtf8(s, v.get<std::string>());
    e << YAML::DoubleQuoted << s;
  } else {
    e << Show(v);  // numbers, true/false, null as JSON writes them, which YAML reads alike
  }
}

// Writes back a node that is not being updated, keeping the author's flow or block style. Empty
// collections go out in flow style, as block style has no way to write them.
void EmitYaml(YAML::Emitter& e, const YAML::Node& n) {
  if ((n.IsMap() || n.IsSequence()) && (n.Style() == YAML::EmitterStyle::Flow || n.size() == 0)) e << YAML::Flow;
  if (n.IsMap()) {
    e << YAML::BeginMap;
    for (const auto& kv : n) {
      e << YAML::Key << kv.first.Scalar() << YAML::Value;
      EmitYaml(e, kv.second);
    }
    e << YAML::EndMap;
  } else if (n.IsSequence()) {
    e << YAML::BeginSeq;
    for (const YAML::Node& x : n) EmitYaml(e, x);
    e << YAML::EndSeq;
  } else if (n.IsScalar()) {
    // Keeps the quotes: written plain, a quoted "12" would read back as a number. Single quotes
    // come out as double ones.
    if (n.Tag() == "!") {
      e << YAML::DoubleQuoted << n.Scalar();
    } else {
      e << n.Scalar();
    }
  } else {
    e << YAML::Null;
  }
}

}  // namespace

FileResult RunCaseFile(const CaseFile& file, const RunOptions& options, std::string& out) {
  FileResult result;
  result.path = file.path;
  auto tester = NewTester(file, options);
  // A file whose tester cannot be built gets an error and no case results, which is how the
  // reports tell "not run" from "failed".
  if (!tester) {
    result.error = tester.error().Text();
    out += "ERROR " + file.path + ": " + result.error + "\n";
    return result;
  }
  (void)(*tester)->TakeSetupLog();
  bool withInstance = (*tester)->HasInstance();
  for (size_t i = 0; i < file.cases.size(); ++i) {
    const Case& c = file.cases[i];
    // The first case already has a newly built tester, so "fresh" changes nothing there.
    if (c.fresh && i > 0) (*tester)->Fresh();
    // The case's clock goes before the file's, and the file's before the options'. It is set again
    // for each case, so one case's time does not carry over to the next.
    std::optional<int64_t> now = c.now ? c.now : file.now ? file.now : options.now;
    (*tester)->SetClock(now);
    const std::string& senderText = !c.sender.empty() ? c.sender : !file.sender.empty() ? file.sender : options.sender;
    auto sender = ParseSender(senderText);
    CaseResult r;
    r.name = c.name;
    // Remembered for Written, which must know whether the published time can repeat.
    r.clockFixed = now.has_value();
    Outcome o;
    o.datagram = {c.origin, c.data};
    // ReadCase parses a sender written in the case, but not one taken from a capture, so parsing
    // may still fail here. That fails this case alone, with a mismatch in place of a run, and the
    // loop goes on.
    if (sender) {
      o.report = (*tester)->Run(*sender, c.data);
      // Set before Observe, which is handed the whole outcome, verdict included.
      o.ok = Succeeded(o.report, withInstance, options.strict);
      r.observed = Observe(o);
      r.mismatches = Check(c.expect, r.observed);
    } else {
      r.mismatches.push_back({"sender", "a sender address", sender.error().Text()});
    }
    if (r.mismatches.empty()) {
      out += "ok   case " + Quoted(c.name) + "\n";
    } else {
      out += "FAIL case " + Quoted(c.name) + " (" + file.path + ":" + std::to_string(c.line) + ")\n";
      for (const Mismatch& m : r.mismatches) out += MismatchText(c.name, m);
    }
    result.cases.push_back(std::move(r));
  }
  (*tester)->SetClock(std::nullopt);
  return result;
}

std::string CasesSummary(const std::vector<FileResult>& results) {
  size_t passed = 0, failed = 0, broken = 0;
  for (const FileResult& f : results) {
    if (!f.error.empty()) ++broken;
    // The conditional picks the counter to increment. Files that were not run have no cases and
    // add to neither; they show only in the "not run" line.
    for (const CaseResult& c : f.cases) (c.mismatches.empty() ? passed : failed)++;
  }
  std::string s;
  if (broken) s = std::to_string(broken) + (broken == 1 ? " cases file" : " cases files") + " not run\n";
  return s + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed\n";
}

std::string JunitXml(const std::vector<FileResult>& results) {
  size_t tests = 0, failures = 0, errors = 0;
  // The suites are collected first because the totals belong in the opening <testsuites> tag,
  // which is put together at the end.
  std::string suites;
  for (const FileResult& f : results) {
    // A file that was not run counts as one test with one error, so it appears as a test case of
    // its own and not as an empty suite.
    size_t t = f.error.empty() ? f.cases.size() : 1, fl = 0;
    for (const CaseResult& c : f.cases) fl += c.mismatches.empty() ? 0 : 1;
    size_t er = f.error.empty() ? 0 : 1;
    tests += t, failures += fl, errors += er;
    suites += "  <testsuite name=\"";
    AppendXml(suites, f.path);
    suites += "\" tests=\"" + std::to_string(t) + "\" failures=\"" + std::to_string(fl) + "\" errors=\"" +
              std::to_string(er) + "\">\n";
    if (!f.error.empty()) {
      suites += "    <testcase classname=\"";
      AppendXml(suites, f.path);
      suites += "\" name=\"(cases file)\">\n      <error message=\"";
      AppendXml(suites, f.error);
      suites += "\"/>\n    </testcase>\n";
    }
    for (const CaseResult& c : f.cases) {
      suites += "    <testcase classname=\"";
      AppendXml(suites, f.path);
      suites += "\" name=\"";
      AppendXml(suites, c.name);
      if (c.mismatches.empty()) {
        suites += "\"/>\n";
        continue;
      }
      suites += "\">\n      <failure message=\"";
      AppendXml(suites, std::to_string(c.mismatches.size()) + (c.mismatches.size() == 1 ? " mismatch" : " mismatches"));
      suites += "\">";
      std::string detail;
      for (const Mismatch& m : c.mismatches) detail += MismatchText(c.name, m);
      AppendXml(suites, detail);
      suites += "</failure>\n    </testcase>\n";
    }
    suites += "  </testsuite>\n";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"brisklet-script-tester\" tests=\"" +
         std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
         "\">\n" + suites + "</testsuites>\n";
}

std::string UpdatedFile(const CaseFile& file, const FileResult& result) {
  // The cases as they will be written: their keys in order, the checked fields that failed or
  // were missing replaced by the observation.
  std::vector<std::vector<std::pair<std::string, std::optional<json::Doc>>>> cases;
  const YAML::Node nodes = file.root["cases"];
  for (size_t i = 0; i < file.cases.size() && i < result.cases.size(); ++i) {
    const CaseResult& r = result.cases[i];
    std::set<std::string> failing;
    // Cuts a mismatch path down to its top-level field: "points[0].values.temp" gives "points",
    // while "ok" has neither separator and stays whole. One wrong value therefore replaces the
    // entire field.
    for (const Mismatch& m : r.mismatches) failing.insert(m.path.substr(0, m.path.find_first_of(".[")));
    std::vector<std::pair<std::string, std::optional<json::Doc>>> keys;
    std::set<std::string> seen;
    for (const auto& kv : nodes[i]) {
      std::string k = kv.first.Scalar();
      seen.insert(k);
      if (failing.count(k)) {
        // Leaves the key out altogether, since there is no error text to write.
        if (k == "error" && !r.observed.contains("error")) continue;  // nothing dropped it now
        keys.emplace_back(k, Written(r, k));
      } else {
        // An empty optional means that the author's node is copied when the file is written.
        keys.emplace_back(k, std::nullopt);  // as it stands
      }
    }
    // Adds these fields where the case did not have them and the run produced them. "log" and "ok"
    // are not in the list, so they are updated only where the author already checks them.
    for (const char* k : {"records", "points", "published", "error"}) {
      if (seen.count(k) || !r.observed.contains(k)) continue;
      keys.emplace_back(k, Written(r, k));
    }
    cases.push_back(std::move(keys));
  }

  bool asJson = file.path.ends_with(".json");
  if (asJson) {
    json::Doc root = YamlToJson(file.root);
    for (size_t i = 0; i < cases.size(); ++i) {
      json::Doc c = json::Doc::object();
      // Built in a separate object because values left as they stand are still read from the old
      // case, which is replaced only after the loop. A key dropped above does not survive, as
      // nothing copies it.
      for (auto& [k, v] : cases[i]) c[k] = v ? *v : root["cases"][i][k];
      root["cases"][i] = std::move(c);
    }
    return root.dump(2, ' ', false, json::Doc::error_handler_t::replace) + "\n";
  }
  // Only the parsed nodes and the head are written, so comments further down in the file are not
  // carried over.
  YAML::Emitter e;
  e.SetIndent(2);
  e << YAML::BeginMap;
  for (const auto& kv : file.root) {
    std::string k = kv.first.Scalar();
    e << YAML::Key << k << YAML::Value;
    if (k != "cases") {
      EmitYaml(e, kv.second);
      continue;
    }
    e << YAML::BeginSeq;
    for (size_t i = 0; i < cases.size(); ++i) {
      e << YAML::BeginMap;
      for (const auto& [ck, v] : cases[i]) {
        e << YAML::Key << ck << YAML::Value;
        if (v) {
          EmitJson(e, *v);
        } else {
          EmitYaml(e, nodes[i][ck]);
        }
      }
      e << YAML::EndMap;
    }
    e << YAML::EndSeq;
  }
  e << YAML::EndMap;
  // The head is either empty or ends in a newline, so the document starts on a line of its own.
  return file.head + e.c_str() + "\n";
}

}  // namespace brisklet::scripttester
