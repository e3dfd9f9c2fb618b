// Test fixture: script VMs of the test thread that each hold a `client` object wired to one
// shared context store, and helpers to run script code in them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "driver/shared_store/store.h"
#include "script/factory.h"

namespace brisklet::driver::shared_store {

class ClientVmTest : public ::testing::Test {
 protected:
  // A new VM with the global `client` (as a datagram's handler would receive it).
  script::VmPtr NewClientVm() {
    auto vm = script::NewVm();
    EXPECT_TRUE(vm.ok()) << vm.error().Text();
    if (!vm.ok()) return nullptr;
    script::engine::Value client = (*vm)->NewObject();
    store->Attach(**vm, client);
    EXPECT_FALSE((*vm)->SetGlobal("client", client));
    return std::move(*vm);
  }

  static script::engine::Value Eval(script::engine::Vm& vm, std::string_view src) {
    auto r = vm.Eval(src);
    EXPECT_TRUE(r.ok()) << src << ": " << r.error().Text();
    return r.ok() ? *r : script::engine::Value();
  }

  // Whether `src` evaluates to true.
  static bool Holds(script::engine::Vm& vm, std::string_view src) {
    script::engine::Value v = Eval(vm, src);
    return v.IsBool() && v.AsBool();
  }

  static std::string Text(script::engine::Vm& vm, std::string_view src) {
    auto text = vm.ToString(Eval(vm, src));
    return text.ok() ? *text : "<" + text.error().Text() + ">";
  }

  std::shared_ptr<Store> store = New();
};

}  // namespace brisklet::driver::shared_store
