/*
 * Turns a cases file into a CaseFile, stopping at the first fault it meets. LoadCaseFile parses
 * the YAML once, checks the top-level keys, then hands each element of "cases" to ReadCase, which
 * gets the datagram's bytes through ReadInput and turns the checked fields into JSON with
 * YamlToJson. One Reader goes through all these steps and holds the file's path and the first
 * error: helpers return false, and LoadCaseFile hands back that error. The input bytes are loaded
 * here too, so a case that loads already carries its whole datagram.
 */
#include "script_tester/case_file.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <map>
#include <set>

#include "capture/pcap_reader.h"
#include "common/base64.h"
#include "common/nesting.h"
#include "datagram_send/frames.h"
#include "script_tester/inputs.h"

namespace brisklet::scripttester {

using common::Error;
using common::Result;

namespace {

// A UDP datagram is at most this long; the server reads no more.
constexpr size_t kMaxDatagram = 65536;

const std::set<std::string> kFileKeys = {"script", "instance", "now", "sender", "cases"};
// "packet" is listed although it is no input of its own: it only selects within "pcap", so
// ReadInput skips it when it counts the inputs given.
const std::set<std::string> kInputKeys = {"data", "base64", "file", "pcap", "packet"};
// Has to contain all of kInputKeys and kExpectKeys, because ReadCase checks a case against this
// set before it looks at either group. A field added to one of those sets but not here would be
// refused as unknown.
const std::set<std::string> kCaseKeys = {"name", "fresh",  "now",     "sender", "origin",    "data", "base64", "file",
                                         "pcap", "packet", "records", "points", "published", "log",  "error",  "ok"};
const std::set<std::string> kExpectKeys = {"records", "points", "published", "log", "error", "ok"};
const std::set<std::string> kLogKeys = {"level", "module", "key", "msg", "regex"};
// The keys of the elements of records, points and published, as the --json report writes them
// (and a point's "values", as published).
const std::map<std::string, std::set<std::string>> kElementKeys = {
    {"records", {"id", "table", "time", "values"}},
    {"points", {"device", "table", "time", "fields", "values"}},
    {"published", {"topic", "message"}},
};

// The error state shared by the steps of one load. Its checks return true to go on; on false, err
// already holds the message.
struct Reader {
  std::string path;
  Error err;

  // yaml-cpp counts lines from 0, the messages from 1.
  int Line(const YAML::Node& n) const { return n.Mark().line + 1; }
  // Returns false in every case so that a check can end with `return rd.Fail(...)`. Only the first
  // error is kept, so a later call cannot replace the message nearest the cause.
  bool Fail(const YAML::Node& n, const std::string& what) {
    if (!err) err = Error::New(path + ":" + std::to_string(Line(n)) + ": " + what);
    return false;
  }
  bool CheckKeys(const YAML::Node& map, const std::set<std::string>& known, const std::string& where) {
    for (const auto& kv : map) {
      // Must come before Scalar() is used as the key's text; later loops over the same map rely on
      // this check and don't repeat it.
      if (!kv.first.IsScalar()) return Fail(kv.first, "a key of " + where + " is not text");
      const std::string& k = kv.first.Scalar();
      if (!known.count(k)) {
        std::string list;
        // A std::set iterates in sorted order, so the message lists the known keys alphabetically.
        for (const std::string& x : known) list += (list.empty() ? "" : ", ") + x;
        return Fail(kv.first, "unknown key \"" + k + "\" in " + where + " (known: " + list + ")");
      }
    }
    return true;
  }
  bool Text(const YAML::Node& n, const std::string& key, std::string& out) {
    if (!n.IsScalar()) return Fail(n, "\"" + key + "\" must be text");
    out = n.Scalar();
    return true;
  }
  bool Instant(const YAML::Node& n, const std::string& key, std::optional<int64_t>& out) {
    if (!n.IsScalar()) return Fail(n, "\"" + key + "\" must be a time (ISO 8601 or epoch ms)");
    auto t = ParseInstant(n.Scalar());
    if (!t) return Fail(n, "\"" + key + "\": " + t.error().Text());
    out = *t;
    return true;
  }
  // Measures nesting before YamlToJson runs, since that function recurses with no limit of its
  // own. ReadCase starts it at 1 for the value of a checked field. The test precedes the descent,
  // so this recursion is bounded by the same limit.
  bool Depth(const YAML::Node& n, int depth) {
    if (depth > common::kMaxNestingDepth)
      return Fail(n, "nesting deeper than " + std::to_string(common::kMaxNestingDepth));
    if (n.IsMap()) {
      for (const auto& kv : n) {
        if (!Depth(kv.second, depth + 1)) return false;
      }
    } else if (n.IsSequence()) {
      for (const auto& x : n) {
        if (!Depth(x, depth + 1)) return false;
      }
    }
    return true;
  }
};

// Relative paths start from the directory of the cases file, not the working directory:
// "../parser.js" in "tests/cases.yaml" gives "parser.js". The ".." is removed from the text alone,
// without looking at the file system.
std::string Resolve(const std::string& base, const std::string& rel) {
  std::filesystem::path p(rel);
  if (p.is_absolute()) return rel;
  return (std::filesystem::path(base).parent_path() / p).lexically_normal().string();
}

// The UDP datagram of packet `packet` (the number Wireshark and `tcpdump -#` show; the first UDP
// datagram when left out) of a pcap or pcapng file; its recorded sender is the case's unless the
// case names one.
bool ReadCaptured(Reader& rd, const YAML::Node& c, const std::string& file, Case& out) {
  // 0 stands for "no packet asked for", which is why the number 0 is refused below.
  uint64_t packet = 0;
  if (c["packet"]) {
    // A list or map becomes empty text here and so fails the same test as a malformed number.
    const std::string t = c["packet"].IsScalar() ? c["packet"].Scalar() : "";
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(t.c_str(), &end, 10);
    // strtoull negates a number with a minus sign into a huge unsigned one instead of failing, so
    // the sign is tested separately. "12x" leaves end at the 'x', and a number too large sets
    // errno, which is why it was cleared before the call.
    if (t.empty() || t[0] == '-' || *end != '\0' || errno != 0 || n == 0) {
      return rd.Fail(c["packet"], "\"packet\" must be a packet number from 1");
    }
    packet = n;
  }
  auto reader = capture::PcapReader::Open(file);
  if (!reader) return rd.Fail(c["pcap"], "\"pcap\": " + reader.error().Text());
  for (;;) {
    auto next = (*reader)->Next();
    if (!next) return rd.Fail(c["pcap"], "\"pcap\": " + next.error().Text());
    // The end of the capture, reached without a match. The message points at "packet" when one was
    // given, else at "pcap".
    if (!*next) {
      return rd.Fail(packet ? c["packet"] : c["pcap"],
                     packet ? "no UDP datagram at packet " + std::to_string(packet) + " of " + file + " (it holds " +
                                  std::to_string((*reader)->packets()) + " packets)"
                            : "no UDP datagram in " + file);
    }
    const capture::CapturedDatagram& d = **next;
    if (packet && d.packet != packet) continue;
    if (d.payload.size() > kMaxDatagram) return rd.Fail(c["pcap"], "the datagram is longer than 65536 bytes");
    out.data = d.payload;
    // Filled only when still empty, so ReadCase must read "sender" and "origin" before it calls
    // ReadInput; otherwise the capture would win over the case.
    if (out.sender.empty()) out.sender = d.sender.text;
    if (out.origin.empty()) out.origin = file + " #" + std::to_string(d.packet);
    return true;
  }
}

bool ReadInput(Reader& rd, const YAML::Node& c, Case& out) {
  std::vector<std::string> given;
  for (const std::string& k : kInputKeys) {
    if (c[k] && k != "packet") given.push_back(k);
  }
  // Tested before the count of inputs, so that a stray "packet" gets its own message rather than
  // the general one.
  if (c["packet"] && !c["pcap"]) return rd.Fail(c["packet"], "\"packet\" goes with \"pcap\"");
  if (given.size() != 1) {
    return rd.Fail(c, "case \"" + out.name + "\" needs exactly one of data (hex), base64, file or pcap");
  }
  const std::string& k = given[0];
  const YAML::Node v = c[k];
  std::string text;
  if (!rd.Text(v, k, text)) return false;
  // Returns directly: ReadCaptured checks the size and fills in the origin itself.
  if (k == "pcap") return ReadCaptured(rd, c, Resolve(rd.path, text), out);
  if (k == "data") {
    auto f = datagramsend::ParseHexFrame(text);
    if (!f) return rd.Fail(v, "\"data\": " + f.error().Text());
    out.data = std::move(*f);
    // Relies on out.line, which ReadCase sets before anything else.
    if (out.origin.empty()) out.origin = "case " + std::to_string(out.line);
  } else if (k == "base64") {
    std::string packed;
    // Base64 text may be wrapped over several lines in the file, so blanks and line breaks are
    // taken out before decoding.
    for (char ch : text) {
      if (ch != ' ' && ch != '\n' && ch != '\t' && ch != '\r') packed += ch;
    }
    if (!base64::Decode(packed, out.data)) return rd.Fail(v, "\"base64\" is not Base64 text");
  } else {
    std::string file = Resolve(rd.path, text);
    std::error_code ec;
    // The size is asked first so that an oversized file is refused without being read into memory.
    auto size = std::filesystem::file_size(file, ec);
    if (ec) return rd.Fail(v, "\"file\": " + file + ": " + ec.message());
    if (size > kMaxDatagram) return rd.Fail(v, "\"file\": " + file + " holds more than a datagram (65536 bytes)");
    auto bytes = ReadWholeFile(file);
    if (!bytes) return rd.Fail(v, "\"file\": " + bytes.error().Text());
    out.data.assign(bytes->begin(), bytes->end());
    if (out.origin.empty()) out.origin = file;
  }
  // For hex and Base64 the length is known only after decoding, so the limit is applied here.
  if (out.data.size() > kMaxDatagram) return rd.Fail(v, "the datagram is longer than 65536 bytes");
  return true;
}

bool ReadLogExpectations(Reader& rd, const YAML::Node& log) {
  if (!log.IsSequence()) return rd.Fail(log, "\"log\" must be a list of lines");
  for (const YAML::Node& l : log) {
    // Plain text needs no further check: it is a substring to look for.
    if (l.IsScalar()) continue;
    if (!l.IsMap()) return rd.Fail(l, "a \"log\" line is text or a map (level, module, key, msg, regex)");
    if (!rd.CheckKeys(l, kLogKeys, "a log line")) return false;
    for (const auto& kv : l) {
      if (!kv.second.IsScalar()) return rd.Fail(kv.second, "\"" + kv.first.Scalar() + "\" must be text");
    }
    if (l["regex"]) {
      try {
        // Compiled only to see whether it is valid, then dropped. A bad pattern is thus reported
        // with its line while loading, not in the middle of a run.
        std::regex re(l["regex"].Scalar(), std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        return rd.Fail(l["regex"], std::string("\"regex\" is not a regular expression: ") + e.what());
      }
    }
  }
  return true;
}

// Fills `out` in a fixed order: line and name first, because later messages use them; sender and
// origin before the input, which fills them in only if empty; the expectations last.
bool ReadCase(Reader& rd, const YAML::Node& c, size_t index, Case& out) {
  out.line = rd.Line(c);
  if (!c.IsMap()) return rd.Fail(c, "a case must be a map");
  if (c["name"]) {
    if (!rd.Text(c["name"], "name", out.name)) return false;
  } else if (c["origin"] && c["origin"].IsScalar()) {
    out.name = c["origin"].Scalar();
  } else {
    // Counts from 1, so the first unnamed case is "#1".
    out.name = "#";
    out.name += std::to_string(index + 1);
  }
  if (!rd.CheckKeys(c, kCaseKeys, "case \"" + out.name + "\"")) return false;
  if (c["origin"] && !rd.Text(c["origin"], "origin", out.origin)) return false;
  if (c["fresh"]) {
    // Stricter than YamlToJson: only these two spellings pass, so "True" or "yes" is an error.
    if (!c["fresh"].IsScalar() || (c["fresh"].Scalar() != "true" && c["fresh"].Scalar() != "false")) {
      return rd.Fail(c["fresh"], "\"fresh\" must be true or false");
    }
    out.fresh = c["fresh"].Scalar() == "true";
  }
  if (c["now"] && !rd.Instant(c["now"], "now", out.now)) return false;
  if (c["sender"]) {
    if (!rd.Text(c["sender"], "sender", out.sender)) return false;
    // Parsed only as a check; the text is what is kept, and RunCaseFile parses it again.
    if (auto a = ParseSender(out.sender); !a) return rd.Fail(c["sender"], a.error().Text());
  }
  if (!ReadInput(rd, c, out)) return false;
  out.expect = json::Doc::object();
  // Walks the keys the case really has, so `expect` gets no entry for a field left out, and that
  // field stays unchecked.
  for (const auto& kv : c) {
    const std::string& k = kv.first.Scalar();
    if (!kExpectKeys.count(k)) continue;
    const YAML::Node& v = kv.second;
    if ((k == "records" || k == "points" || k == "published") && !v.IsSequence()) {
      return rd.Fail(v, "\"" + k + "\" must be a list");
    }
    // Only the element's own keys are checked. Names inside "values", "fields" or "message" belong
    // to the script and may be anything.
    if (auto keys = kElementKeys.find(k); keys != kElementKeys.end()) {
      for (const YAML::Node& e : v) {
        if (!e.IsMap()) return rd.Fail(e, "an element of \"" + k + "\" must be a map");
        if (!rd.CheckKeys(e, keys->second, "an element of \"" + k + "\"")) return false;
      }
    }
    if (k == "log" && !ReadLogExpectations(rd, v)) return false;
    // Null is a real expectation here, that nothing dropped the datagram, and differs from leaving
    // "error" out.
    if (k == "error" && !v.IsScalar() && !v.IsNull()) return rd.Fail(v, "\"error\" must be text or null");
    if (k == "ok" && (!v.IsScalar() || (v.Scalar() != "true" && v.Scalar() != "false"))) {
      return rd.Fail(v, "\"ok\" must be true or false");
    }
    if (!rd.Depth(v, 1)) return false;
    out.expect[k] = YamlToJson(v);
  }
  return true;
}

// The comment lines (and blank lines) the file opens with.
std::string Head(const std::string& text) {
  // Works on the raw text because the YAML parser drops comments. "# a", a blank line and "script:
  // x" give the first two lines. Each line kept ends in a newline, even if the text ended without
  // one, so UpdatedFile can put the document straight after.
  std::string head;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    size_t first = line.find_first_not_of(" \t\r");
    if (first != std::string_view::npos && line[first] != '#') break;
    head.append(line);
    head += '\n';
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return head;
}

// Narrower than strtod, which would also take "inf", "nan" and "0x1F"; the character test keeps
// those as text.
bool IsNumber(const std::string& s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!(std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '+' || ch == '.' || ch == 'e' ||
          ch == 'E')) {
      return false;
    }
  }
  // Refuses a dangling exponent or sign such as "1e" or "-", while "1." passes. A lone "." gets
  // past this line, but strtod then consumes nothing and the last comparison fails.
  if (!std::isdigit(static_cast<unsigned char>(s.back())) && s.back() != '.') return false;
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
}

}  // namespace

json::Doc YamlToJson(const YAML::Node& n) {
  if (!n || n.IsNull()) return nullptr;
  if (n.IsSequence()) {
    json::Doc a = json::Doc::array();
    for (const YAML::Node& x : n) a.push_back(YamlToJson(x));
    return a;
  }
  if (n.IsMap()) {
    json::Doc o = json::Doc::object();
    for (const auto& kv : n) o[kv.first.Scalar()] = YamlToJson(kv.second);
    return o;
  }
  const std::string& s = n.Scalar();
  // Has to precede the tests below, or a quoted "12" or "true" would lose its type.
  if (n.Tag() == "!") return s;  // quoted
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (IsNumber(s)) {
    bool integral = s.find_first_of(".eE") == std::string::npos;
    if (integral) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      // An integer beyond 64 bits falls through to the double below, so 9223372036854775808 is
      // kept approximately instead of clamped to the largest int64_t.
      if (errno == 0 && end == s.c_str() + s.size()) return static_cast<int64_t>(v);
    }
    return std::strtod(s.c_str(), nullptr);
  }
  return s;
}

Result<int64_t> ParseInstant(std::string_view text) {
  std::string s(text);
  auto bad = [&] {
    return Error::New("not a time: \"" + s + "\" (give ISO 8601, e.g. 2024-05-01T12:00:00Z, or epoch milliseconds)");
  };
  if (s.empty()) return bad();
  // Digits alone are tried before the ISO form, so "2024" is 2024 milliseconds after the epoch and
  // not a year.
  if (s.find_first_not_of("0123456789") == std::string::npos ||
      (s[0] == '-' && s.size() > 1 && s.find_first_not_of("0123456789", 1) == std::string::npos)) {
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0) return bad();
    return static_cast<int64_t>(v);
  }
  static const std::regex iso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|z|[+-]\d{2}:?\d{2})?$)");
  std::smatch m;
  if (!std::regex_match(s, m, iso)) return bad();
  // Groups that did not take part count as 0, which makes a bare date midnight.
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  std::tm tm{};
  tm.tm_year = num(1) - 1900;
  tm.tm_mon = num(2) - 1;
  tm.tm_mday = num(3);
  tm.tm_hour = num(4);
  tm.tm_min = num(5);
  tm.tm_sec = num(6);
  // timegm would carry out-of-range fields over into the next unit instead of failing, so month 13
  // or hour 25 must be refused here. Second 60 is let through for leap seconds and becomes the
  // start of the next minute.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return bad();
  }
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would make the result
  // depend on it.
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
  if (m[7].matched) {
    // Pads or cuts the fraction to three digits: ".5" gives "500", and ".123456" gives "123", cut
    // and not rounded.
    std::string frac = (m[7].str() + "00").substr(0, 3);
    ms += std::stoi(frac);
  }
  if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
    std::string z = m[8].str();
    int sign = z[0] == '-' ? -1 : 1;
    // Without the colon, "+08:00" and "+0800" have their digits at the same positions.
    z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
    int hh = std::stoi(z.substr(1, 2)), mm = std::stoi(z.substr(3, 2));
    if (hh > 23 || mm > 59) return bad();
    // Local time is ahead of UTC by a positive offset, so the offset is subtracted: 20:00+08:00
    // takes off 480 minutes, 28800000 ms, and gives 12:00 UTC.
    ms -= sign * (hh * 60 + mm) * 60 * int64_t{1000};
  }
  return ms;
}

Result<CaseFile> LoadCaseFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return text.error();
  CaseFile f;
  f.path = path;
  f.head = Head(*text);
  try {
    f.root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return Error::New(path + ":" + std::to_string(e.mark.line + 1) + ": not YAML: " + e.msg);
  }
  Reader rd{path, {}};
  const YAML::Node& root = f.root;
  if (!root.IsMap()) {
    rd.Fail(root, "a cases file is a map (script, instance, now, sender, cases)");
    return rd.err;
  }
  if (!rd.CheckKeys(root, kFileKeys, "the cases file")) return rd.err;
  std::string rel;
  if (root["script"]) {
    if (!rd.Text(root["script"], "script", rel)) return rd.err;
    f.script = Resolve(path, rel);
  }
  if (root["instance"]) {
    if (!rd.Text(root["instance"], "instance", rel)) return rd.err;
    f.instance = Resolve(path, rel);
  }
  // An instance alone is enough at this point; whether it holds a script is found out by NewTester
  // when the file is run.
  if (f.script.empty() && f.instance.empty()) {
    rd.Fail(root, "no script: give \"script\", or an \"instance\" with a parseHandler");
    return rd.err;
  }
  if (root["now"] && !rd.Instant(root["now"], "now", f.now)) return rd.err;
  if (root["sender"]) {
    if (!rd.Text(root["sender"], "sender", f.sender)) return rd.err;
    if (auto a = ParseSender(f.sender); !a) {
      rd.Fail(root["sender"], a.error().Text());
      return rd.err;
    }
  }
  const YAML::Node cases = root["cases"];
  // Without "cases" there is no node to take a line from, so the error points at the root.
  if (!cases || !cases.IsSequence() || cases.size() == 0) {
    rd.Fail(cases ? cases : root, "\"cases\" must be a list of one case or more");
    return rd.err;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    Case c;
    // The first bad case fails the whole file; no partial list is returned.
    if (!ReadCase(rd, cases[i], i, c)) return rd.err;
    f.cases.push_back(std::move(c));
  }
  return f;
}

}  // namespace brisklet::scripttester
