/*
 * Checks the driver's answers while no server runs: the fixed errors of its unsupported
 * operations, the schema document, and a stop with nothing to stop. Each test builds its own idle
 * driver through NewUdpDriver and passes it a stub application. The unsupported operations share
 * one parameterized body, and a table supplies the call and the expected text. Start is not called
 * here, so no socket is opened and no script is compiled.
 */
#include "driver/brisklet_driver.h"

#include <gtest/gtest.h>

#include <functional>

#include "driver/schema.h"

namespace brisklet::driver {
namespace {

// Settings nobody loaded and an empty group: the cases here never reach them, nor a server's loop.
const sdk::Config config_{};
// The driver keeps references to this and to config_, so both sit at namespace scope and outlive
// the drivers built in the tests.
const sdk::GroupId group_;

// The driver's operations never reach back into the application in these cases.
class NoApp : public entity::App {
 public:
  Error FindDevice(const Context&, const std::string&, const std::string&, Any&) override { return {}; }
  std::string GetProjectId() override { return "p"; }
  void LogDebug(const std::string&, const std::string&, const Any&) override {}
  void LogError(const std::string&, const std::string&, const Any&) override {}
  void LogInfo(const std::string&, const std::string&, const Any&) override {}
  void LogWarn(const std::string&, const std::string&, const Any&) override {}
  Error RunLog(const Context&, const entity::Log&) override { return {}; }
  // A [[noreturn]] function must not return, so the stub aborts; a call would end the whole test
  // program.
  [[noreturn]] void Start(entity::Driver&) override { std::abort(); }
  Error UpdateTableData(const Context&, const std::string&, const std::string&,
                        const std::map<std::string, Any>&) override {
    return {};
  }
  Error WriteEvent(const Context&, const entity::Event&) override { return {}; }
  Error WritePoints(const entity::Point&) override { return {}; }
};

struct UnsupportedCase {
  std::string name;
  std::function<Result<Any>(BriskletDriver&, const Context&, App&)> call;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UnsupportedCase; failures then show the case's name.
void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

class Unsupported : public testing::TestWithParam<UnsupportedCase> {};

TEST_P(Unsupported, FixedErrorWhateverTheArguments) {
  // The null loop and store are only stored: a server would use them, and the destructor returns
  // early when there is none.
  auto drv = NewUdpDriver(config_, group_, nullptr, 9000, nullptr);
  NoApp app;
  auto ctx = Context::Background();
  auto r = GetParam().call(*drv, ctx, app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), GetParam().want);
  // Same answer on a cancelled context and a second call: no state involved.
  auto [cancelled, cancel] = ctx.WithCancel();
  cancel();
  auto again = GetParam().call(*drv, cancelled, app);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), GetParam().want);
}

entity::Command SomeCommand() {
  entity::Command c;
  c.Table = "t1";
  c.Id = "d1";
  return c;
}

// The last argument turns each case's name into a test name suffix, as in
// Driver/Unsupported.FixedErrorWhateverTheArguments/Run, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Driver, Unsupported,
    testing::Values(
        UnsupportedCase{"Run",
                        [](BriskletDriver& d, const Context& c, App& a) { return d.Run(c, a, SomeCommand()); },
                        "不支持发送指令功能"},
        UnsupportedCase{"BatchRun",
                        [](BriskletDriver& d, const Context& c, App& a) {
                          return d.BatchRun(c, a, entity::BatchCommand{});
                        },
                        "不支持批量写入指令"},
        UnsupportedCase{"WriteTag",
                        [](BriskletDriver& d, const Context& c, App& a) { return d.WriteTag(c, a, SomeCommand()); },
                        "不支持数据点写入"},
        UnsupportedCase{"Debug",
                        [](BriskletDriver& d, const Context& c, App& a) {
                          return d.Debug(c, a, entity::Bytes{'{', '}'});
                        },
                        "不支持 debug"},
        UnsupportedCase{"HttpProxy",
                        [](BriskletDriver& d, const Context& c, App& a) {
                          return d.HttpProxy(c, a, "GET", {{"Accept", {"*/*"}}}, entity::Bytes{});
                        },
                        "不支持 Http Proxy 功能"}),
    [](const auto& info) { return info.param.name; });

TEST(Driver, SchemaIsTheDocumentEveryTime) {
  auto drv = NewUdpDriver(config_, group_, nullptr, 9000, nullptr);
  NoApp app;
  auto first = drv->Schema(Context::Background(), app);
  auto second = drv->Schema(Context::Background(), app);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // The unqualified call reaches the free function in the driver namespace, which the method
  // forwards to.
  EXPECT_EQ(*first, Schema());
  EXPECT_EQ(*first, *second);
}

TEST(Driver, StopWhileIdleDoesNothing) {
  auto drv = NewUdpDriver(config_, group_, nullptr, 9000, nullptr);
  NoApp app;
  // With no server set, stopLocked returns before it touches the loop or the running flag, and
  // Stop returns an empty Error, which counts as ok.
  EXPECT_TRUE(drv->Stop(Context::Background(), app).ok());
  EXPECT_TRUE(drv->Stop(Context::Background(), app).ok());
  EXPECT_EQ(drv->port(), 9000);
}

}  // namespace
}  // namespace brisklet::driver
