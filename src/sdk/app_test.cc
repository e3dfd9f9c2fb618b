/*
 * Checks which settings NewApp refuses and in what order an application shuts down. The NewApp
 * tests run in the test process and always end in an error, since their queue type does not exist.
 * The shutdown tests run in child processes because Start ends its process: a driver, a link and a
 * queue write markers to stderr, a helper thread sends the signal once the application waits, and
 * the parent matches the child's stderr and exit status.
 */
#include "sdk/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/format.h"
#include "common/logger.h"
#include "sdk/config.h"
#include "sdk/group_id.h"
#include "sdk/settings.h"
#include "sdk/stop_signals.h"

namespace brisklet::sdk {
namespace {

// The unknown queue type makes NewApp fail at its last stage even when the identity is complete,
// so no test here opens a connection.
Config Identity(const std::string& project, const std::string& service, const std::string& id,
                const std::string& name) {
  Config c;
  c.Project = project;
  c.ServiceID = service;
  c.Driver.ID = id;
  c.Driver.Name = name;
  c.Log.output = "stderr";
  c.MQ.Type = "none-such";
  return c;
}

struct IdentityCase {
  std::string service, id, name, want, hint = "";
};
// GoogleTest finds this by the argument's type and names a case by its expected text instead of
// dumping the raw bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.want; }

class NewAppIdentity : public testing::TestWithParam<IdentityCase> {};

const char kServiceHint[] =
    " (set serviceId in the settings file, the flag --serviceId or the environment variable SERVICEID)";
const char kDriverHint[] =
    " (set driver.id and driver.name in the settings file, or the environment variables DRIVER_ID and DRIVER_NAME; "
    "they have no flags)";

TEST_P(NewAppIdentity, Validated) {
  const auto& c = GetParam();
  // Both objects are named locals because an application keeps references to them; temporaries
  // would be gone after the call.
  const Config config = Identity("p", c.service, c.id, c.name);
  const GroupId group;
  auto app = NewApp(config, group, nullptr);
  ASSERT_FALSE(app.ok());
  // rfind with position 0 can match only at the start, so this tests for a prefix; the hint may
  // follow anywhere after it.
  EXPECT_EQ(app.error().Text().rfind(c.want, 0), 0u) << app.error().Text();
  // After the text: where a new operator sets what is missing.
  EXPECT_NE(app.error().Text().find(c.hint), std::string::npos) << app.error().Text();
}

// The second row lacks both identities and expects the service id's message, which fixes the order
// of the checks.
INSTANTIATE_TEST_SUITE_P(App, NewAppIdentity,
                         testing::Values(IdentityCase{"", "d", "n", "服务id不能为空", kServiceHint},
                                         IdentityCase{"", "", "", "服务id不能为空", kServiceHint},
                                         IdentityCase{"s", "", "n", "驱动id或name不能为空", kDriverHint},
                                         IdentityCase{"s", "d", "", "驱动id或name不能为空", kDriverHint},
                                         // identity fine: it gets as far as the queue
                                         IdentityCase{"s", "d", "n", "初始化消息队列错误,"}));

// The settings a load derives (settings.h), applied to a record made by hand; NewApp leaves the
// record as it is.
TEST(NewApp, ZeroLinkTimesGetDefaultsAndSyslogNamesAreSet) {
  Config config = Identity("p1", "s1", "d1", "n1");
  // Two times are zero and one value is set: the zeros must become 10 and 5, while the 7 must
  // survive. The syslog names are filled in beforehand to show that the derived ones, such as
  // p1-s1-d1 from project, service and driver id, replace them.
  config.DriverGrpc.Health.RequestTime = 0;
  config.DriverGrpc.Health.Retry = 7;
  config.DriverGrpc.WaitTime = 0;
  config.Log.syslog.serviceName = "from-file";
  config.Log.syslog.projectId = "from-file";
  ApplyDerivedSettings(config);
  const Config before = config;
  const GroupId group;
  auto app = NewApp(config, group, nullptr);
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().Text(), "初始化消息队列错误,未知mq类型");
  EXPECT_EQ(config.DriverGrpc.Health.RequestTime, 10);
  EXPECT_EQ(config.DriverGrpc.Health.Retry, 7);
  EXPECT_EQ(config.DriverGrpc.WaitTime, 5);
  EXPECT_EQ(config.Log.syslog.serviceName, "p1-s1-d1");
  EXPECT_EQ(config.Log.syslog.projectId, "p1");
  EXPECT_EQ(common::Format("%+v", ConfigDump{config, ""}), common::Format("%+v", ConfigDump{before, ""}));
}

TEST(App, ProjectIdIsTheSettingsProject) {
  Config config;
  config.Project = "proj-x";
  const GroupId group;
  // No queue is needed, since the project id is read straight from the settings.
  Application app(config, group, nullptr);
  EXPECT_EQ(app.GetProjectId(), "proj-x");
}

// ---- the stop sequence, in a child process (it ends the process) ----

// Each step prints a marker on stderr, so the parent sees the order.
using common::Result;

// Only Stop matters here; the other calls succeed and do nothing. With hang set, Stop never
// returns, so the process can end only by some other way, such as a second signal.
class MarkingDriver : public entity::Driver {
 public:
  explicit MarkingDriver(Error stopError = {}, bool hang = false) : stopError_(stopError), hang_(hang) {}
  Result<Any> BatchRun(const Context&, entity::App&, const entity::BatchCommand&) override { return Any(); }
  Result<Any> Debug(const Context&, entity::App&, const entity::Bytes&) override { return Any(); }
  Result<Any> HttpProxy(const Context&, entity::App&, const std::string&, const entity::HttpHeader&,
                        const entity::Bytes&) override {
    return Any();
  }
  Result<Any> Run(const Context&, entity::App&, const entity::Command&) override { return Any(); }
  Result<std::string> Schema(const Context&, entity::App&) override { return std::string(); }
  Error Start(const Context&, entity::App&, const entity::Bytes&) override { return {}; }
  Error Stop(const Context&, entity::App&) override {
    std::fputs("[driver-stop]", stderr);
    // Set after the marker is written, so a thread that waits for this flag cannot send its signal
    // before the marker is out. It is atomic because that thread reads it while Stop runs.
    stopping.store(true);
    while (hang_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return stopError_;
  }
  Result<Any> WriteTag(const Context&, entity::App&, const entity::Command&) override { return Any(); }

  std::atomic<bool> stopping{false};

 private:
  Error stopError_;
  bool hang_;
};

class MarkingLink : public Link {
 public:
  void Stop() override { std::fputs("[link-stop]", stderr); }
  Error WriteEvent(const Context&, const entity::Event&) override { return {}; }
  Error RunLog(const Context&, const entity::Log&) override { return {}; }
  Error UpdateTableData(const Context&, const entity::TableData&, Any&) override { return {}; }
  Error FindDevice(const Context&, const std::string&, const std::string&, Any&) override { return {}; }
};

// The queue's shutdown is its destructor: this one marks it.
class MarkingQueue : public mq::MQ {
 public:
  explicit MarkingQueue(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  ~MarkingQueue() override { onEnd_(); }
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context&, const mq::Segments&, int, mq::Handler) override { return {}; }
  Error UnSubscription(const Context&, const mq::Segments&) override { return {}; }
  using mq::MQ::Publish;
  Error Publish(const Context&, const mq::Segments&, std::span<const uint8_t>, mq::Completion done) override {
    done.Delivered();
    return {};
  }

 private:
  std::function<void()> onEnd_;
};

// The marker appears when the last reference goes, so it proves that the application and its
// publisher have both let go of the queue.
std::shared_ptr<mq::MQ> QueueMarkingItsEnd() {
  return std::make_shared<MarkingQueue>([] { std::fputs("[queue-clean]", stderr); });
}

// These tests build the application directly and not through NewApp, so they set up the logger
// themselves. Debug level is required because the closing message the patterns look for is logged
// with Debugf, and stderr puts it in one stream with the markers.
void DebugLogToStderr() {
  logger::Config c;
  c.level = logger::kLevelDebug;
  c.format = "text";
  c.output = "stderr";
  logger::InitLogger(c);
}

// Sends `sig` once the application waits for it.
std::thread SignalWhenWaiting(int sig) {
  // Sending the signal earlier would kill the process by the signal's default action, as
  // SignalBeforeStartEndsTheProcessByThatSignal shows. kill addresses the whole process, whereas
  // raise would aim at this helper thread.
  return std::thread([sig] {
    while (!WaitingForStopSignal()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(getpid(), sig);
  });
}

void RunService(int sig, Error stopError) {
  InstallStopSignals();
  DebugLogToStderr();
  const Config config;
  const GroupId group;
  Application app(config, group, QueueMarkingItsEnd(),
                  [](Application&, entity::Driver&) { return std::make_unique<MarkingLink>(); });
  MarkingDriver driver(stopError);
  // Start never returns, so there is no point at which to join. Without detach, destroying the
  // temporary thread object would terminate the process.
  SignalWhenWaiting(sig).detach();
  app.Start(driver);
}

class StopSequence : public testing::Test {
 protected:
  // In this style the child starts the test binary anew and runs only the test in question, so it
  // does not depend on threads or locks left over from a fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StopSequence, SigtermStopsDriverThenLinkThenQueueAndExitsZero) {
  // The markers carry no newline and stand side by side in the pattern, so it also demands that
  // nothing is logged between the three steps.
  EXPECT_EXIT(RunService(SIGTERM, {}), testing::ExitedWithCode(0),
              "\\[driver-stop\\]\\[link-stop\\]\\[queue-clean\\].*关闭服务, SIGTERM");
}

TEST_F(StopSequence, SigintWorksTheSame) {
  EXPECT_EXIT(RunService(SIGINT, {}), testing::ExitedWithCode(0),
              "\\[driver-stop\\]\\[link-stop\\]\\[queue-clean\\].*关闭服务, SIGINT");
}

TEST_F(StopSequence, SignalIgnoredByTheStarterStillStopsTheService) {
  auto run = [] {
    // If the ignored state stayed in force, the signal would be discarded and the child would wait
    // for ever.
    signal(SIGINT, SIG_IGN);  // as a shell starts a background job
    RunService(SIGINT, {});
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "\\[driver-stop\\].*关闭服务, SIGINT");
}

TEST_F(StopSequence, DriverStopErrorIsAWarningAndTheSequenceGoesOn) {
  // The warning must come between the driver's marker and the link's: the error is reported at
  // once, and the remaining steps still run.
  EXPECT_EXIT(RunService(SIGTERM, Error::New("boom")), testing::ExitedWithCode(0),
              "\\[driver-stop\\].*驱动停止, boom.*\\[link-stop\\]\\[queue-clean\\]");
}

TEST_F(StopSequence, SecondSignalDuringStopExitsAtOnceWithOne) {
  auto run = [] {
    InstallStopSignals();
    DebugLogToStderr();
    const Config config;
    const GroupId group;
    Application app(config, group, QueueMarkingItsEnd());
    MarkingDriver driver({}, /*hang=*/true);
    std::thread([&driver] {
      while (!WaitingForStopSignal()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      kill(getpid(), SIGTERM);
      while (!driver.stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The second signal differs from the first so that the message shows which one forced the
      // exit; status 1 sets this apart from an orderly stop.
      kill(getpid(), SIGINT);
    }).detach();
    app.Start(driver);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1), "\\[driver-stop\\].*再次收到信号 SIGINT");
}

TEST_F(StopSequence, SignalBeforeStartEndsTheProcessByThatSignal) {
  auto run = [] {
    InstallStopSignals();
    kill(getpid(), SIGTERM);
    // If the signal did not end the process, the child would go on to exit with 0 and the
    // expectation would fail.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::fputs("[survived]", stderr);
    std::exit(0);
  };
  EXPECT_EXIT(run(), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(StopSequence, RunUntilSignalWithoutLinkFactoryReturnsTheName) {
  auto run = [] {
    InstallStopSignals();
    int cleaned = 0;
    const Config config;
    const GroupId group;
    Application app(config, group, std::make_shared<MarkingQueue>([&] { ++cleaned; }));
    MarkingDriver driver;
    SignalWhenWaiting(SIGTERM).detach();
    std::string name = app.RunUntilSignal(driver);
    // Folds four checks into the exit status: 7 if all hold, 8 otherwise. The application is still
    // alive here, so cleaned == 1 shows that RunUntilSignal itself destroyed the queue, and the
    // connection query must cope with its absence.
    std::exit(name == "SIGTERM" && cleaned == 1 && app.link() == nullptr && !app.QueueConnection().connected ? 7 : 8);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace brisklet::sdk
