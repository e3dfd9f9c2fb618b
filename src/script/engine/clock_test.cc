// The fixed clock against the real engine: what a script reads as the current time.
#include <gtest/gtest.h>

#include <thread>

#include "script/engine/clock.h"
#include "script/engine/test_vm.h"

namespace brisklet::script::engine {
namespace {

using test_support::Eval;
using test_support::NewVm;

class FixedClock : public ::testing::Test {
 protected:
  void TearDown() override { FixClock(std::nullopt); }
};

TEST_F(FixedClock, EveryReadingOfNowSeesTheFixedInstant) {
  auto vm = NewVm();
  FixClock(1714564800123);
  EXPECT_EQ(Eval(*vm, "Date.now()"), "1714564800123");
  EXPECT_EQ(Eval(*vm, "new Date().toISOString()"), "2024-05-01T12:00:00.123Z");
  EXPECT_EQ(Eval(*vm, "new Date().getTime() === Date.now() && +new Date() === 1714564800123"), "true");
  // Hot loops go through the same reading once compiled.
  EXPECT_EQ(Eval(*vm, "var ok = true; for (var i = 0; i < 20000; i++) ok = ok && Date.now() === 1714564800123; ok"),
            "true");
  // Date is otherwise the engine's own.
  EXPECT_EQ(
      Eval(*vm, "new Date(0).toISOString() + ' ' + Date.UTC(2000, 0, 1) + ' ' + (Date.prototype.constructor === Date)"),
      "1970-01-01T00:00:00.000Z 946684800000 true");
  FixClock(0);
  EXPECT_EQ(Eval(*vm, "Date.now()"), "0");
}

TEST_F(FixedClock, UnsetAndOtherThreadsReadTheSystemClock) {
  auto vm = NewVm();
  FixClock(86400000);
  std::string other;
  std::thread([&] {
    auto v = NewVm();
    other = Eval(*v, "Date.now() > 1600000000000");
  }).join();
  EXPECT_EQ(other, "true");
  FixClock(std::nullopt);
  EXPECT_EQ(Eval(*vm, "Date.now() > 1600000000000"), "true");
}

}  // namespace
}  // namespace brisklet::script::engine
