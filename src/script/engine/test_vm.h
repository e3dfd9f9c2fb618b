// Test helpers for the engine layer's tests: a bare VM (no libraries, no lazy globals), and the
// text a result or an evaluated source comes to (or "error: ..." with the error's text).
// script/test_vm.h builds on them for VMs of the script runtime.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "script/engine/vm.h"

namespace brisklet::script::engine::test_support {

inline std::unique_ptr<Vm> NewVm() {
  auto vm = Vm::New();
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm.value()) : nullptr;
}

inline std::string Text(Vm& vm, const common::Result<Value>& r) {
  if (!r) return "error: " + r.error().Text();
  auto s = vm.ToString(*r);
  return s ? *s : "error: " + s.error().Text();
}

// Evaluates `src` as "test.js".
inline std::string Eval(Vm& vm, std::string_view src, const RunOptions& options = {}) {
  return Text(vm, vm.Eval(src, "test.js", options));
}

}  // namespace brisklet::script::engine::test_support
