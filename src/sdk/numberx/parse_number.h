// Text to number, with the grammar and outcomes the platform's drivers have always accepted.
//
// ParseFloat takes an optional sign and a decimal literal (digits, optional fraction, optional
// exponent), a hexadecimal literal with a mandatory binary exponent (0x1.8p3), or the words
// inf/infinity (signed) and nan, in any letter case. The result is the nearest double; a value
// beyond the double range is an error, one below its smallest magnitude becomes 0.
// ParseInt takes an optional sign and base-10 digits within the 64-bit signed range.
//
// Both are pure and thread-safe; nothing depends on the C locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brisklet::numberx {

// The parser's verdict: ok, or a one-line description of why the text was refused.
struct ParseOutcome {
  bool ok = false;
  std::string description;  // `parsing "x": invalid syntax` / `parsing "x": value out of range`
};

ParseOutcome ParseFloat(std::string_view s, double& out);
ParseOutcome ParseInt(std::string_view s, int64_t& out);

}  // namespace brisklet::numberx
