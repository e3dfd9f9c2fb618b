// Builds a dynamic value (common::Any) from fuzz bytes, as a script's result may come out of the
// engine and worse: every kind of number (NaN, infinities, -0, integers beyond 2^53), text that is
// not UTF-8, byte strings, references, keys that differ only in letter case, deep nesting, long
// text. Names the record mapping knows (record keys, data point ids, custom ids) are one byte
// away, so most inputs reach past the first checks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "common/any.h"

namespace brisklet::fuzzsupport {

class ValueBuilder {
 public:
  explicit ValueBuilder(std::span<const uint8_t> data) : data_(data) {}

  common::Any Build() { return Value(0); }

 private:
  // Values nest a little deeper than the engine ever exports them (common::kMaxNestingDepth), so
  // the readers' own limits are reached too; far deeper values never come out of a script.
  static constexpr int kMaxDepth = 1100;

  uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  template <class T>
  T Raw() {
    T v{};
    uint8_t b[sizeof(T)] = {};
    for (auto& x : b) x = Byte();
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  bool Done() const { return pos_ >= data_.size(); }

  std::string Text(size_t max) {
    size_t n = Byte() % (max + 1);
    std::string s;
    for (size_t i = 0; i < n && !Done(); ++i) s.push_back(static_cast<char>(Byte()));
    return s;
  }

  std::string Key() {
    static const char* const kKeys[] = {"id",     "ID",       "Id",    "table", "TABLE", "time",  "Time",
                                        "values", "VALUES",   "Values", "temperature", "humidity", "raw",
                                        "count",  "state",    "flow",  "level", "text",  "big",   "energy",
                                        "power",  "tEmPeRaTuRe", ""};
    uint8_t b = Byte();
    if (b & 0x80) return Text(24);
    return kKeys[b % (sizeof kKeys / sizeof *kKeys)];
  }

  std::string Name() {
    static const char* const kNames[] = {"sensor-1", " sensor-2 ", "sensor-2", "shared", "m2",     "dev-004",
                                         "sensors",  "meters",     "",         " ",      "\xc2\xa0sensor-1\xe3\x80\x80",
                                         "nobody",   "\xff\xfe",   "sensor-1\x00"};
    uint8_t b = Byte();
    if (b & 0x80) return Text(24);
    return kNames[b % (sizeof kNames / sizeof *kNames)];
  }

  double Special() {
    static const double kSpecial[] = {std::numeric_limits<double>::quiet_NaN(),
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      -0.0,
                                      0.5,
                                      1e21,
                                      9223372036854775808.0,
                                      -9223372036854775808.0,
                                      9223372036854774784.0,
                                      1e-7,
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::lowest(),
                                      std::numeric_limits<double>::denorm_min(),
                                      9007199254740993.0,
                                      1700000000000.0,
                                      -1.5};
    return kSpecial[Byte() % (sizeof kSpecial / sizeof *kSpecial)];
  }

  // Bytes are read strictly in order (the order of evaluation inside one expression is not).
  common::Any Record(int depth) {
    common::Any::Map m;
    const char* idKey = Byte() & 1 ? "id" : "ID";
    common::Any id = Byte() & 0x40 ? Value(depth + 1) : common::Any(Name());
    m[idKey] = std::move(id);
    const uint8_t shape = Byte();
    if (shape & 1) {
      common::Any table = shape & 2 ? common::Any(Name()) : Value(depth + 1);
      m["table"] = std::move(table);
    }
    if (shape & 4) {
      common::Any time = shape & 8 ? common::Any(static_cast<double>(Byte()) * 1e10) : Value(depth + 1);
      m["time"] = std::move(time);
    }
    common::Any::Map values;
    for (int n = Byte() % 6; n > 0 && !Done(); --n) {
      std::string key = Key();
      values[key] = Value(depth + 1);
    }
    m[shape & 16 ? "Values" : "values"] = common::Any(std::move(values));
    return common::Any(std::move(m));
  }

  common::Any Value(int depth) {
    if (Done() || depth > kMaxDepth) return common::Any();
    switch (Byte() % 20) {
      case 0: return common::Any();
      case 1: return common::Any(static_cast<bool>(Byte() & 1));
      case 2: return common::Any(static_cast<double>(static_cast<int8_t>(Byte())));
      case 3: return common::Any(Raw<double>());
      case 4: return common::Any(Special());
      case 5: return common::Any(static_cast<long long>(Raw<int64_t>()));
      case 6: return common::Any(static_cast<unsigned long long>(Raw<uint64_t>()));
      case 7:
        switch (Byte() % 4) {
          case 0: return common::Any(Raw<int8_t>());
          case 1: return common::Any(Raw<int16_t>());
          case 2: return common::Any(Raw<int32_t>());
          default: return common::Any::Int(Raw<int64_t>());
        }
      case 8:
        switch (Byte() % 4) {
          case 0: return common::Any(Raw<uint8_t>());
          case 1: return common::Any(Raw<uint16_t>());
          case 2: return common::Any(Raw<uint32_t>());
          default: return common::Any::Uint(Raw<uint64_t>());
        }
      case 9: return common::Any(Raw<float>());
      case 10: return common::Any(Name());
      case 11: return common::Any(Text(64));
      case 12: {
        std::string s = Text(32);
        return common::Any(common::Bytes(s.begin(), s.end()));
      }
      case 13: {
        common::Any::List l;
        for (int n = Byte() % 6; n > 0 && !Done(); --n) l.push_back(Value(depth + 1));
        return common::Any(std::move(l));
      }
      case 14: {
        common::Any::Map m;
        for (int n = Byte() % 6; n > 0 && !Done(); --n) {
          std::string key = Key();
          m[key] = Value(depth + 1);
        }
        return common::Any(std::move(m));
      }
      case 15: return Byte() & 1 ? common::Any::Ref(Value(depth + 1)) : common::Any::NullRef();
      case 16: return Record(depth);
      case 17: {
        common::Any::List l;
        for (int n = Byte() % 8; n > 0 && !Done(); --n) l.push_back(Record(depth + 1));
        return common::Any(std::move(l));
      }
      case 18: {
        // Deep nesting in a few bytes, built without recursion.
        int levels = Byte();
        if (levels == 255) levels = kMaxDepth;  // beyond the limit, on one byte value only: deep values are slow to read
        levels = std::min(levels, kMaxDepth - depth);
        common::Any v = Value(depth + levels + 1);
        for (int i = 0; i < levels; ++i) v = Byte() & 1 ? common::Any(common::Any::List{v}) : common::Any(common::Any::Map{{"values", v}});
        return v;
      }
      default: {
        const size_t n = size_t{Byte()} * 64;
        return common::Any(std::string(n, static_cast<char>(Byte())));
      }
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace brisklet::fuzzsupport
