// Every setting the program reads, once, in one table: its key, where its value lands in the
// loaded settings, its built-in default, what it allows (a range, a list of choices), whether it
// is a secret and its one-line documentation.
//
// Everything else about settings comes from the table: the defaults the store falls back to, the
// keys whose environment variables count, the conversion and checks of the load, the listing of
// `brisklet --check-config`, the debug dump of the record, and the settings sections of the man
// page and the README. A new setting is one new row (and its field in config.h).
//
// The table is constant data; anything may read it from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/format.h"
#include "sdk/settings.h"

namespace brisklet::sdk::settings {

// The form a value is read in, from the type of the field it lands in.
enum class Kind {
  Text,     // one value as written
  List,     // a list, or one comma-separated text
  Int,      // a signed integer
  Uint,     // an integer that is not negative
  Bool,     //
  OptInt,   // a signed integer, or absent
  OptBool,  // a boolean, or absent
};
std::string_view KindName(Kind k);  // for documentation: "text", "integer", ...

// A value read from its source, before it lands in its field.
struct Converted {
  bool present = false;  // false: the key is set nowhere; the field gets its zero value
  std::string text;      // as written (a list joined, for Setting::joinsList)
  std::vector<std::string> list;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  std::string origin;  // where the value came from, for error texts
  std::string error;   // of a Setting::deferred row: why the value did not convert
};

// How a field's value is shown: in --check-config's listing (lists joined with commas, absent
// values empty) or in the debug dump (Go's "%v"/"%+v" forms).
enum class Style { Listing, Dump, DumpPlus };

// Where a row's value lands: a setter that stores a converted value (and returns why it cannot,
// e.g. out of the field's range; empty when it could) and a getter that shows the field's value.
struct Destination {
  Kind kind;
  std::string (*set)(LoadedSettings&, const Converted&);
  std::string (*show)(const LoadedSettings&, Style);
};

// Allowed values of a number. `error` replaces the generic text ("%d is negative", "%d is below
// the smallest limit, %d", "%d is above the largest value, %d"; `note` follows it) for both ends.
struct Range {
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  const char* error = nullptr;  // a format taking the value
  const char* note = "";
};

struct Setting {
  std::string_view key;  // dotted, in the case the documentation writes it
  Destination to;
  const char* defaultValue = nullptr;  // as text, a list as a comma-separated one; null: none
  std::string_view doc;
  Range range{};
  std::span<const char* const> choices{};  // the only values allowed, when not empty
  bool choicesAnyCase = false;
  bool secret = false;  // never shown: "******" when set
  // Where the field lands in the debug dump ("MQ.MQTT.Host"); null: not part of it.
  const char* dumpName = nullptr;
  // A list is taken as its items joined with commas (a text field that must not stop a start).
  bool joinsList = false;
  // A value that does not convert does not stop the load; the field keeps the error for the place
  // that uses it (Converted::error).
  bool deferred = false;
  // A value the load derives from other keys, whatever this one says (shown as such).
  const char* derivedFrom = nullptr;

  // The table's rows are written as Row(...) followed by what applies of these.
  constexpr Setting Choices(std::span<const char* const> c) const {
    Setting s = *this;
    s.choices = c;
    return s;
  }
  constexpr Setting AnyCase() const {
    Setting s = *this;
    s.choicesAnyCase = true;
    return s;
  }
  constexpr Setting JoinsList() const {
    Setting s = *this;
    s.joinsList = true;
    return s;
  }
  constexpr Setting Deferred() const {
    Setting s = *this;
    s.deferred = true;
    return s;
  }
  constexpr Setting Secret() const {
    Setting s = *this;
    s.secret = true;
    return s;
  }
  constexpr Setting Dump(const char* name) const {
    Setting s = *this;
    s.dumpName = name;
    return s;
  }
  constexpr Setting Derived(const char* from) const {
    Setting s = *this;
    s.derivedFrom = from;
    return s;
  }
};

constexpr Setting Row(std::string_view key, Destination to, const char* defaultValue, std::string_view doc,
                      Range range = {}) {
  return Setting{key, to, defaultValue, doc, range};
}

std::span<const Setting> Table();
const Setting* FindSetting(std::string_view key);  // any case

// Its value, or the problem with it ("... is not one of ..."); no origin in the text.
std::string CheckAllowed(const Setting& s, const Converted& v);

// ---- how rows name their fields ----

namespace detail {

template <class T>
struct IsOptional : std::false_type {
  using Inner = T;
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return Kind::Text;
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return Kind::List;
  else if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_same_v<T, std::optional<bool>>)
    return Kind::OptBool;
  else if constexpr (IsOptional<T>::value)
    return Kind::OptInt;
  else if constexpr (std::is_signed_v<T>)
    return Kind::Int;
  else
    return Kind::Uint;
}

template <class T>
std::string OutOfRange(T& field, auto v) {
  using N = typename IsOptional<T>::Inner;
  if (!std::in_range<N>(v)) return common::Format("%d is out of range", v);
  field = static_cast<N>(v);
  return "";
}

template <class T>
std::string Assign(T& field, const Converted& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::Text)
    field = v.text;
  else if constexpr (k == Kind::List)
    field = v.list;
  else if constexpr (k == Kind::Bool)
    field = v.b;
  else if constexpr (k == Kind::OptBool)
    field = v.present ? std::optional<bool>(v.b) : std::nullopt;
  else if constexpr (k == Kind::OptInt) {
    field.reset();
    if (v.present) return OutOfRange(field, v.i);
  } else if constexpr (k == Kind::Int)
    return OutOfRange(field, v.i);
  else
    return OutOfRange(field, v.u);
  return "";
}

template <class T>
std::string Show(const T& field, Style style) {
  if (style != Style::Listing) return common::FormatValue(field, style == Style::DumpPlus);
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string joined;
    for (size_t i = 0; i < field.size(); ++i) joined += (i ? "," : "") + field[i];
    return joined;
  } else if constexpr (IsOptional<T>::value) {
    return field ? common::FormatValue(*field, false) : "";
  } else {
    return common::FormatValue(field, false);
  }
}

template <auto At>
constexpr Destination Into() {
  using T = std::remove_cvref_t<decltype(At(std::declval<LoadedSettings&>()))>;
  return Destination{KindOf<T>(), [](LoadedSettings& l, const Converted& v) { return Assign(At(l), v); },
                     [](const LoadedSettings& l, Style s) { return Show(At(l), s); }};
}

}  // namespace detail

// The destination of a row: a member of LoadedSettings, written as in code
// (BRISKLET_SETTING_FIELD(config.MQ.MQTT.Host)). A macro because a path through nested members
// cannot be one member pointer; the field's type gives the row's kind.
#define BRISKLET_SETTING_FIELD(path)                                                \
  ::brisklet::sdk::settings::detail::Into < [](auto& l) -> auto& { return l.path; } \
  > ()

}  // namespace brisklet::sdk::settings
