// Test helpers for the script runtime's tests: a ready VM, and the text of evaluating a source in
// it (or "error: ..." with the error's text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "script/engine/test_vm.h"
#include "script/factory.h"

namespace script::test_support {

inline VmPtr NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm.value()) : nullptr;
}

using engine::test_support::Eval;

}  // namespace script::test_support
