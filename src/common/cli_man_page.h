// A man page from a CLI11 command line: its synopsis and OPTIONS section come from the options
// the program parses, so the page names what the program takes. Header-only, for the programs
// that already use CLI11; options without a group (hidden ones) are left out.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklet::manpage {

struct Page {
  std::string name;     // "brisklet"
  int section = 1;      // 8 for a service
  std::string summary;  // the NAME line after the dash
  std::string version;  // in the footer
  // Sections after OPTIONS, as (title, roff body); a body is written as it is.
  std::vector<std::pair<std::string, std::string>> sections;
  std::string description;  // roff, before OPTIONS
};

// Text for roff: backslashes and dashes escaped, no line starting with a control character, and
// anything beyond ASCII (the Chinese flag texts) as \[uXXXX], so the page reads without preconv.
inline std::string Escape(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const size_t n = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
      uint32_t cp = n == 1 ? 0xFFFD : (u & (0x7F >> n));
      for (size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      i += n - 1;
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
      out += buf;
      lineStart = false;
      continue;
    }
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

inline std::vector<const CLI::Option*> ShownOptions(const CLI::App& app) {
  std::vector<const CLI::Option*> out;
  for (const CLI::Option* o : app.get_options()) {
    if (!o->get_group().empty() && !o->get_lnames().empty()) out.push_back(o);
  }
  return out;
}

inline std::string OptionName(const CLI::Option* o) { return "--" + o->get_lnames().front(); }
// Flags carry no type name; options name the form of their value ("TEXT", "FILE").
inline bool TakesValue(const CLI::Option* o) { return !o->get_type_name().empty(); }
inline std::string ValueName(const CLI::Option* o) {
  // A check adds its own text ("N:UINT in [0 - 5]"); the page names the value only.
  std::string t = o->get_type_name();
  return t.substr(0, t.find(':'));
}

inline std::string Render(const CLI::App& app, const Page& page) {
  std::string out = ".TH " + Escape([&] {
                      std::string upper;
                      for (char c : page.name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                      return upper;
                    }()) +
                    " " + std::to_string(page.section) + " \"\" \"" + Escape(page.name + " " + page.version) + "\"\n";
  out += ".SH NAME\n" + Escape(page.name) + " \\- " + Escape(page.summary) + "\n";
  out += ".SH SYNOPSIS\n.B " + Escape(page.name) + "\n";
  for (const CLI::Option* o : ShownOptions(app)) {
    out += "[\\fB" + Escape(OptionName(o)) + "\\fR";
    if (TakesValue(o)) out += " \\fI" + Escape(ValueName(o)) + "\\fR";
    out += "]\n";
  }
  if (!page.description.empty()) out += ".SH DESCRIPTION\n" + page.description;
  out += ".SH OPTIONS\n";
  for (const CLI::Option* o : ShownOptions(app)) {
    out += ".TP\n\\fB" + Escape(OptionName(o)) + "\\fR";
    if (TakesValue(o)) out += " \\fI" + Escape(ValueName(o)) + "\\fR";
    out += "\n";
    std::string doc = o->get_description();
    for (char& c : doc) {
      if (c == '\n') c = ' ';
    }
    out += Escape(doc);
    if (!o->get_default_str().empty()) out += " (default: " + Escape(o->get_default_str()) + ")";
    out += "\n";
  }
  for (const auto& [title, body] : page.sections) out += ".SH " + Escape(title) + "\n" + body;
  return out;
}

}  // namespace brisklet::manpage
