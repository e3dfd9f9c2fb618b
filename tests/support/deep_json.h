// Deeply nested JSON for the tests of the readers' nesting limit: the input that used to run a
// thread out of stack.
#pragma once

#include <cstddef>
#include <string>

namespace brisklet::testsupport {

inline constexpr size_t kHostileDepth = 100000;

// `depth` arrays, one inside the other: [[[...]]].
inline std::string NestedArrays(size_t depth = kHostileDepth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// An instance configuration whose one table carries `NestedArrays(depth)` where the driver keeps
// a free-form value (a command's "params" object).
inline std::string InstanceWithNesting(size_t depth = kHostileDepth) {
  return R"({"id":"inst-deep","tables":[{"id":"A","devices":[{"id":"d1"}],"device":{"commands":[{"id":"c1","params":{"deep":)" +
         NestedArrays(depth) + "}}]}}]}";
}

}  // namespace brisklet::testsupport
