#include "script_tester/case_check.h"

#include <regex>

namespace brisklet::scripttester {

namespace {

constexpr const char* kAbsent = "(absent)";

// The maps of data-point values are compared whole: a missing or an extra data point is a change.
bool ComparedWhole(const std::string& key) { return key == "values" || key == "fields"; }

void Compare(const json::Doc& want, const json::Doc& got, const std::string& path, bool whole,
             std::vector<Mismatch>& out) {
  if (want.is_number() && got.is_number()) {
    if (want.get<double>() != got.get<double>()) out.push_back({path, Show(want), Show(got)});
    return;
  }
  if (want.is_object() && got.is_object()) {
    for (const auto& [k, v] : want.items()) {
      std::string at = path + "." + k;
      auto it = got.find(k);
      if (it == got.end()) {
        out.push_back({at, Show(v), kAbsent});
      } else {
        Compare(v, *it, at, ComparedWhole(k), out);
      }
    }
    if (whole) {
      for (const auto& [k, v] : got.items()) {
        if (!want.contains(k)) out.push_back({path + "." + k, kAbsent, Show(v)});
      }
    }
    return;
  }
  if (want.is_array() && got.is_array()) {
    size_t n = std::max(want.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
      std::string at = path + "[" + std::to_string(i) + "]";
      if (i >= want.size()) {
        out.push_back({at, kAbsent, Show(got[i])});
      } else if (i >= got.size()) {
        out.push_back({at, Show(want[i]), kAbsent});
      } else {
        Compare(want[i], got[i], at, false, out);
      }
    }
    return;
  }
  if (want != got) out.push_back({path, Show(want), Show(got)});
}

std::string LineText(const json::Doc& l) {
  std::string s = l.value("level", "");
  if (l.contains("module")) s += " [" + l.value("module", "") + "]";
  return s + " " + l.value("msg", "");
}

// One expected line against one written line.
bool LineMatches(const json::Doc& want, const json::Doc& got) {
  auto field = [&](const char* k) { return got.contains(k) && got[k].is_string() ? got[k].get<std::string>() : ""; };
  if (want.is_string()) return field("msg").find(want.get<std::string>()) != std::string::npos;
  if (!want.is_object()) return false;
  for (const char* k : {"level", "module", "key"}) {
    if (want.contains(k) && !(want[k].is_string() && want[k].get<std::string>() == field(k))) return false;
  }
  if (want.contains("msg")) {
    std::string m = want["msg"].is_string() ? want["msg"].get<std::string>() : Show(want["msg"]);
    if (field("msg").find(m) == std::string::npos) return false;
  }
  if (want.contains("regex")) {
    std::string re = want["regex"].is_string() ? want["regex"].get<std::string>() : Show(want["regex"]);
    try {
      if (!std::regex_search(field("msg"), std::regex(re, std::regex::ECMAScript))) return false;
    } catch (const std::exception&) {
      return false;  // an expression the engine cannot run on this line matches nothing
    }
  }
  return true;
}

std::string Describe(const json::Doc& want) {
  if (want.is_string()) return "a line containing " + Show(want);
  std::string d = "a line";
  for (const char* k : {"level", "module", "key"}) {
    if (want.contains(k)) d += std::string(" ") + k + " " + Show(want[k]);
  }
  if (want.contains("msg")) d += " containing " + Show(want["msg"]);
  if (want.contains("regex")) {
    d += " matching /" + (want["regex"].is_string() ? want["regex"].get<std::string>() : Show(want["regex"])) + "/";
  }
  return d;
}

// The expected lines in order, each found after the previous one's; other lines may lie between.
void CompareLog(const json::Doc& want, const json::Doc& got, std::vector<Mismatch>& out) {
  size_t at = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    size_t j = at;
    while (j < got.size() && !LineMatches(want[i], got[j])) ++j;
    if (j < got.size()) {
      at = j + 1;
      continue;
    }
    std::string lines;
    for (size_t k = at; k < got.size(); ++k) lines += (lines.empty() ? "" : " | ") + LineText(got[k]);
    out.push_back({"log[" + std::to_string(i) + "]", Describe(want[i]),
                   lines.empty() ? "no line" + std::string(at ? " after the one matched before" : "")
                                 : (at ? "after the one matched before: " : "") + lines});
  }
}

}  // namespace

std::string Show(const json::Doc& v) { return v.dump(-1, ' ', false, json::Doc::error_handler_t::replace); }

json::Doc Observe(const Outcome& o) {
  auto doc = json::Parse(JsonDatagram(o));
  if (!doc || !(*doc)["points"].is_array() || !(*doc)["published"].is_array()) return json::Doc::object();
  json::Doc d = std::move(*doc);
  // Each point with the fields of its message, in the order they were published; a point
  // WritePoints refused has none.
  size_t next = 0;
  json::Doc& published = d["published"];
  for (json::Doc& p : d["points"]) {
    json::Doc values = nullptr;
    if (next < published.size()) {
      const json::Doc& m = published[next]["message"];
      if (m.is_object() && m.value("id", "") == p.value("device", "") &&
          published[next].value("topic", "").ends_with("/" + p.value("table", "") + "/" + p.value("device", ""))) {
        values = m.contains("fields") ? m["fields"] : json::Doc(nullptr);
        ++next;
      }
    }
    p["values"] = std::move(values);
  }
  return d;
}

std::vector<Mismatch> Check(const json::Doc& expect, const json::Doc& observed) {
  std::vector<Mismatch> out;
  for (const auto& [k, want] : expect.items()) {
    if (k == "log") {
      CompareLog(want, observed.value("log", json::Doc::array()), out);
    } else if (k == "error") {
      std::string got = observed.value("error", "");
      if (want.is_null()) {
        if (!got.empty()) out.push_back({"error", "none", Show(json::Doc(got))});
      } else {
        std::string w = want.is_string() ? want.get<std::string>() : Show(want);
        if (got.empty()) {
          out.push_back({"error", "an error containing " + Show(json::Doc(w)), "none"});
        } else if (got.find(w) == std::string::npos) {
          out.push_back({"error", "an error containing " + Show(json::Doc(w)), Show(json::Doc(got))});
        }
      }
    } else {
      auto it = observed.find(k);
      Compare(want, it == observed.end() ? json::Doc(nullptr) : *it, k, false, out);
    }
  }
  return out;
}

}  // namespace brisklet::scripttester
