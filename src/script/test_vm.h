// Test helpers for the script runtime's tests: a ready VM, and the text of evaluating a source in
// it (or "error: ..." with the error's text).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "script/engine/test_vm.h"
#include "script/factory.h"

namespace brisklet::script::test_support {

inline VmPtr NewVm() {
  auto vm = script::NewVm();  // the factory's, with the preloaded libraries
  EXPECT_TRUE(vm.ok()) << vm.error().Text();
  return vm.ok() ? std::move(vm.value()) : nullptr;
}

using engine::test_support::Eval;

}  // namespace brisklet::script::test_support
