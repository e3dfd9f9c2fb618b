// Test helpers for the script runtime's tests: a ready VM, and the text of evaluating a source in
// it (or "error: ..." with the error's text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "script/factory.h"

namespace script::test_support {

inline VmPtr NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm.value()) : nullptr;
}

inline std::string Eval(engine::Vm& vm, std::string_view src, engine::RunOptions options = {}) {
  auto r = vm.Eval(src, "test.js", options);
  if (!r) return "error: " + r.error().Text();
  auto s = vm.ToString(*r);
  return s ? *s : "error: " + s.error().Text();
}

}  // namespace script::test_support
