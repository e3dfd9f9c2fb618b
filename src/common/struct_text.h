// Go-like record texts for log lines: "{Name:value ...}" for %+v, "{value ...}" for %v.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/format.h"

namespace brisklet::common {

// Builds the text field by field; Done() closes it.
class StructText {
 public:
  explicit StructText(bool plus) : plus_(plus), out_(1, '{') {}
  template <class T>
  StructText& Add(std::string_view name, const T& v) {
    using common::FormatValue;
    Sep(name);
    out_ += FormatValue(v, plus_);
    return *this;
  }
  // Optional records print as &{...} when present, <nil> otherwise.
  template <class T>
  StructText& AddRef(std::string_view name, const std::optional<T>& v) {
    Sep(name);
    if (v) {
      using common::FormatValue;
      out_ += '&';
      out_ += FormatValue(*v, plus_);
    } else {
      out_ += "<nil>";
    }
    return *this;
  }
  StructText& AddMap(std::string_view name, const std::map<std::string, std::string>* m) {
    Sep(name);
    out_ += "map[";
    if (m) {
      bool first = true;
      for (const auto& [k, v] : *m) {
        if (!first) out_ += ' ';
        first = false;
        out_ += k;
        out_ += ':';
        out_ += v;
      }
    }
    out_ += ']';
    return *this;
  }
  // A value printed by the caller (for forms the general overloads do not give).
  StructText& AddText(std::string_view name, std::string_view text) {
    Sep(name);
    out_ += text;
    return *this;
  }
  std::string Done() { return std::move(out_) + "}"; }

 private:
  void Sep(std::string_view name) {
    if (out_.size() > 1) out_ += ' ';
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
  }
  bool plus_;
  std::string out_;
};

}  // namespace brisklet::common
