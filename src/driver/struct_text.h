// Go-like record texts for log lines: "{Name:value ...}" for %+v, "{value ...}" for %v.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/format.h"

namespace driver {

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

}  // namespace driver
