// The brisklet executable as the service manager drives it: SIGHUP after logrotate moved the log
// file reopens it and never ends the service; readiness and the stop reach systemd through
// sd_notify. The queue is a Kafka mock cluster inside this test process.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/kafka_mock.h"
#include "support/process.h"

namespace brisklet {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 60s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The files below `dir` the process `pid` holds open, as /proc shows them (" (deleted)" marks one
// removed from its folder).
std::vector<std::string> OpenFilesBelow(pid_t pid, const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind(dir, 0) == 0) files.push_back(target);
  }
  return files;
}

class Service : public testing::Test {
 protected:
  Service() {
    dir_.Write("etc/config.yaml", "serviceId: s1\ndriver:\n  id: d1\n  name: n1\n"
                                  "log:\n  level: 5\n  format: json\n"
                                  "mq:\n  type: kafka\n  kafka:\n    brokers: " + kafka_.Bootstraps() + "\n");
  }
  std::unique_ptr<testsupport::Process> Start(std::map<std::string, std::string> env) {
    env["CONFIG_PORT"] = std::to_string(testsupport::FreeUdpPort());
    env["OPS_LISTEN"] = "127.0.0.1:0";
    std::string exe = std::filesystem::absolute(testsupport::BuildDir() + "/src/brisklet").string();
    return std::make_unique<testsupport::Process>(testsupport::Process::Options{
        {exe},
        env,
        {"SERVER.PORT", "PPROF", "MQ.TYPE", "LOG.LEVEL", "LOG.OUTPUT", "LOG.OUTPUTFILE", "LOG_LEVEL", "MQ_TYPE"},
        dir_.path(),
        true});
  }

  testsupport::KafkaMock kafka_{1};
  testsupport::TempDir dir_;
};

TEST_F(Service, SighupReopensTheLogFileMovedAwayAndTheServiceGoesOn) {
  const std::string log = dir_.path() + "/log/brisklet.log";
  // The log file from variables, as a unit's Environment= lines give them.
  auto p = Start({{"LOG_OUTPUT", "file"}, {"LOG_OUTPUTFILE", log}});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("服务已启动, 等待停止信号") != std::string::npos; }))
      << ReadFile(log) << p->Stdout() << p->Stderr();

  for (int round = 1; round <= 2; ++round) {
    // What logrotate does without copytruncate: rename, then tell the service.
    const std::string rotated = log + "." + std::to_string(round);
    std::filesystem::rename(log, rotated);
    p->Signal(SIGHUP);
    const std::string line = "收到 SIGHUP, 已重新打开日志文件 " + log;
    ASSERT_TRUE(WaitFor([&] { return Count(ReadFile(log), line) == 1; }))
        << "round " << round << ": " << ReadFile(log) << ReadFile(rotated);
    // The line went to the new file only; the moved one has the earlier rounds' lines.
    EXPECT_EQ(Count(ReadFile(rotated), line), static_cast<size_t>(round - 1));
    EXPECT_TRUE(p->Running());
    // One writer: nothing still holds the moved file, nor one rotation deleted.
    EXPECT_EQ(OpenFilesBelow(p->pid(), dir_.path() + "/log/"), std::vector<std::string>{log}) << "round " << round;
  }
  EXPECT_EQ(p->Stop(SIGTERM, kWait), 0) << ReadFile(log);
  EXPECT_NE(ReadFile(log).find("关闭服务, SIGTERM"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(p->Stdout(), "");
}

// The service manager's side of sd_notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // Messages until one contains `state`; all of them, joined.
  std::string WaitFor(const std::string& state) {
    std::string all;
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until && all.find(state) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) all.append(buf, static_cast<size_t>(n)).append("\n");
    }
    return all;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(Service, ReadinessAndStopReachTheServiceManager) {
  NotifySocket notify(dir_.path() + "/notify.sock");
  ASSERT_TRUE(notify.bound());
  auto p = Start({{"NOTIFY_SOCKET", dir_.path() + "/notify.sock"}});
  std::string ready = notify.WaitFor("READY=1");
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready << p->Stdout();
  EXPECT_NE(p->Stdout().find("服务已启动, 等待停止信号"), std::string::npos) << p->Stdout();
  p->Signal(SIGTERM);
  std::string stopping = notify.WaitFor("STOPPING=1");
  EXPECT_NE(stopping.find("STOPPING=1"), std::string::npos) << stopping;
  EXPECT_EQ(p->Wait(kWait), 0) << p->Stdout();
}

}  // namespace
}  // namespace brisklet
