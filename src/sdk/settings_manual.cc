#include "sdk/settings_manual.h"

#include "common/format.h"
#include "sdk/settings_store.h"
#include "sdk/settings_table.h"

namespace brisklet::sdk::settings {

namespace {

// What a row allows beyond its type, as one phrase ("1-65535", "one of json, text").
std::string Allowed(const Setting& s) {
  std::string out;
  const Range& r = s.range;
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
    out += out.empty() ? "one of " : "; one of ";
    for (size_t i = 0; i < s.choices.size(); ++i) out += (i ? ", " : "") + std::string(s.choices[i]);
  }
  return out;
}

std::string DefaultText(const Setting& s) {
  if (s.defaultValue == nullptr) return "";
  if (s.secret && s.defaultValue[0] != '\0') return "(built in)";
  return s.defaultValue;
}

// roff: a backslash is written \e, and a line must not begin with a dot or an apostrophe.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string MarkdownTable() {
  std::string out = "| Key | Default | Meaning |\n|---|---|---|\n";
  for (const Setting& s : Table()) {
    std::string meaning(s.doc);
    if (std::string allowed = Allowed(s); !allowed.empty()) meaning += " (" + allowed + ")";
    if (s.secret) meaning += "; a secret, never shown";
    std::string def = DefaultText(s);
    if (!def.empty() && s.defaultValue[0] != '\0') def = "`" + def + "`";
    out += common::Format("| `%s` | %s | %s |\n", std::string(s.key), def, meaning);
  }
  return out;
}

std::string ManPageSettings() {
  std::string out;
  for (const Setting& s : Table()) {
    out += ".TP\n.B " + Roff(s.key) + "\n";
    out += Roff(s.doc) + ".\n.br\n";
    std::string facts = common::Format("Variable %s or %s; %s", Store::EnvAltName(s.key), Store::EnvName(s.key),
                                       std::string(KindName(s.to.kind)));
    if (std::string def = DefaultText(s); s.defaultValue != nullptr) {
      facts += "; default " + (def.empty() ? std::string("empty") : def);
    }
    if (std::string allowed = Allowed(s); !allowed.empty()) facts += "; " + allowed;
    if (s.secret) facts += "; a secret: never logged, masked in listings";
    out += Roff(facts) + ".\n";
  }
  return out;
}

}  // namespace brisklet::sdk::settings
