#include "support/rabbitmq.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brisklet::testsupport {
namespace {

std::string RandomToken(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::mt19937_64 gen(rd() ^ (static_cast<uint64_t>(getpid()) << 20));
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlphabet[pick(gen)];
  return s;
}

// Two free ports that differ: the kernel may hand out the same one twice in a row.
int OtherFreePort(std::initializer_list<int> taken) {
  for (;;) {
    int p = FreeTcpPort();
    bool clash = false;
    for (int t : taken) clash |= (t == p);
    if (!clash) return p;
  }
}

// The reaper: reads "+<group>" and "-<group>" lines (a process group to watch, one stopped
// normally) until the pipe closes (the test process ended, however), then SIGKILLs every group
// still listed. Stopped groups are taken off the list, so an id the system hands out again later
// is never hit. It runs in a session of its own, so a
// signal to the test's process group does not take it along.
int StartReaper() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[1]);
    setsid();
    if (fork() != 0) _exit(0);  // orphaned on purpose: nobody has to wait for it
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd != fds[0]) close(fd);
    }
    std::set<pid_t> groups;
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      pid_t g = static_cast<pid_t>(std::atol(line.c_str() + 1));
      if (line[0] == '+') groups.insert(g);
      if (line[0] == '-') groups.erase(g);
      line.clear();
    }
    for (pid_t g : groups) {
      if (g > 1) kill(-g, SIGKILL);
    }
    _exit(0);
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return fds[1];
}

}  // namespace

void RabbitMQ::Guard(pid_t group, bool watch) {
  if (reaperFd_ < 0 && watch) reaperFd_ = StartReaper();
  if (reaperFd_ < 0) return;
  std::string line(1, watch ? '+' : '-');
  line += std::to_string(group);
  line += '\n';
  (void)!write(reaperFd_, line.data(), line.size());
}

std::string RabbitMQ::ServerProgram() {
  // The script under /usr/lib/rabbitmq runs the node in the foreground as the calling user; the
  // /usr/sbin wrapper would switch to the system's rabbitmq account and its folders.
  const char* direct = "/usr/lib/rabbitmq/bin/rabbitmq-server";
  if (access(direct, X_OK) == 0) return direct;
  return FindProgram({"rabbitmq-server"});
}

RabbitMQ::RabbitMQ(const std::optional<Tls>& tls) {
  amqpPort_ = FreeTcpPort();
  distPort_ = OtherFreePort({amqpPort_});
  epmdPort_ = OtherFreePort({amqpPort_, distPort_});
  if (tls) tlsPort_ = OtherFreePort({amqpPort_, distPort_, epmdPort_});
  node_ = "rabbit-" + RandomToken(10) + "@localhost";
  user_ = "brisklet";
  password_ = RandomToken(16);
  std::filesystem::create_directories(dir_.path() + "/home");
  std::filesystem::create_directories(dir_.path() + "/mnesia");
  std::filesystem::create_directories(dir_.path() + "/log");
  dir_.Write("enabled_plugins", "[].\n");
  std::ostringstream conf;
  conf << "listeners.tcp.default = 127.0.0.1:" << amqpPort_ << "\n"
       << "default_user = " << user_ << "\n"
       << "default_pass = " << password_ << "\n"
       << "loopback_users = none\n"
       // Exchanges and queues named refused-* are the user's to use but not to declare: tests
       // meet a broker that refuses a declaration.
       << "default_permissions.configure = ^(?!refused-).*\n"
       << "default_permissions.read = .*\n"
       << "default_permissions.write = .*\n"
       // Clients take the lower heartbeat of the two sides: a short one shows a client that does
       // not serve heartbeats within seconds instead of a minute.
       << "heartbeat = 2\n"
       // A busy build machine must not trip the alarms that block publishers.
       << "disk_free_limit.absolute = 1MB\n"
       << "vm_memory_high_watermark.absolute = 1GB\n"
       << "log.console = true\n"
       << "log.console.level = warning\n"
       << "log.file.level = info\n";
  if (tls) {
    conf << "listeners.ssl.default = 127.0.0.1:" << tlsPort_ << "\n"
         << "ssl_options.cacertfile = " << tls->ca << "\n"
         << "ssl_options.certfile = " << tls->cert << "\n"
         << "ssl_options.keyfile = " << tls->key << "\n"
         << "ssl_options.verify = verify_peer\n"
         << "ssl_options.fail_if_no_peer_cert = " << (tls->requireClientCertificate ? "true" : "false") << "\n";
  }
  dir_.Write("rabbitmq.conf", conf.str());
}

RabbitMQ::~RabbitMQ() { Stop(); }

void RabbitMQ::Start(std::chrono::seconds timeout) {
  std::string program = ServerProgram();
  if (program.empty()) throw std::runtime_error("rabbitmq-server is not installed");
  const std::string& d = dir_.path();
  std::map<std::string, std::string> env = {
      {"HOME", d + "/home"},
      {"ERL_EPMD_PORT", std::to_string(epmdPort_)},
      {"ERL_EPMD_ADDRESS", "127.0.0.1"},
  };
  if (!epmd_) {
    // Our own epmd in the foreground: the node would otherwise start a daemonised one that
    // outlives the test.
    std::string epmd = FindProgram({"epmd"});
    if (epmd.empty()) {
      for (const char* p : {"/usr/lib/erlang/bin/epmd"}) {
        if (access(p, X_OK) == 0) epmd = p;
      }
    }
    if (epmd.empty()) throw std::runtime_error("epmd is not installed");
    Process::Options o;
    o.argv = {epmd, "-port", std::to_string(epmdPort_)};
    o.env = env;
    epmd_ = std::make_unique<Process>(std::move(o));
    Guard(epmd_->pid(), true);
    if (!WaitForTcpPort(epmdPort_, std::chrono::seconds(20))) {
      throw std::runtime_error("epmd did not start: " + epmd_->Stderr());
    }
  }
  env.insert({
      {"RABBITMQ_NODENAME", node_},
      {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
      {"RABBITMQ_NODE_PORT", std::to_string(amqpPort_)},
      {"RABBITMQ_DIST_PORT", std::to_string(distPort_)},
      {"RABBITMQ_MNESIA_BASE", d + "/mnesia"},
      {"RABBITMQ_LOG_BASE", d + "/log"},
      {"RABBITMQ_ENABLED_PLUGINS_FILE", d + "/enabled_plugins"},
      {"RABBITMQ_CONFIG_FILE", d + "/rabbitmq"},
      {"RABBITMQ_ADVANCED_CONFIG_FILE", d + "/advanced.config"},
      {"RABBITMQ_CONF_ENV_FILE", d + "/rabbitmq-env.conf"},
      {"RABBITMQ_PID_FILE", d + "/rabbitmq.pid"},
      {"RABBITMQ_PLUGINS_EXPAND_DIR", d + "/plugins-expand"},
      {"RABBITMQ_FEATURE_FLAGS_FILE", d + "/feature_flags"},
      {"RABBITMQ_QUORUM_DIR", d + "/quorum"},
      {"RABBITMQ_STREAM_DIR", d + "/stream"},
  });
  Process::Options o;
  o.argv = {program};
  o.env = env;
  o.cwd = d;
  broker_ = std::make_unique<Process>(std::move(o));
  Guard(broker_->pid(), true);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!broker_->Running()) {
      throw std::runtime_error("rabbitmq-server exited during start:\n" + Output());
    }
    // The TLS listener opens after the plain one; a test may dial it first.
    if (WaitForTcpPort(amqpPort_, std::chrono::milliseconds(250)) &&
        (tlsPort_ == 0 || WaitForTcpPort(tlsPort_, std::chrono::milliseconds(250)))) {
      return;
    }
  }
  std::string out = Output();
  broker_->Stop(9);
  throw std::runtime_error("rabbitmq-server did not start in time:\n" + out);
}

void RabbitMQ::StopBroker(int sig) {
  if (!broker_) return;
  // The node shuts down cleanly on SIGTERM; that keeps its data consistent for a restart. A
  // frozen node hears nothing until it runs again.
  broker_->Signal(SIGCONT);
  broker_->Stop(sig, std::chrono::seconds(30));
  // The process waited for is the start script; the Erlang VM beside it in its group may take a
  // moment longer to die (SIGKILL), and holds the node's ports until it has: a Start() meanwhile
  // would find the port still open and take the dying node for the new one.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (kill(-broker_->pid(), 0) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Guard(broker_->pid(), false);
  lastOutput_ = broker_->Stdout() + broker_->Stderr();
  broker_.reset();
}

void RabbitMQ::Stop() {
  StopBroker();
  if (epmd_) {
    epmd_->Stop(15, std::chrono::seconds(5));
    Guard(epmd_->pid(), false);
    epmd_.reset();
  }
  if (reaperFd_ >= 0) {
    // Everything is stopped and taken off the list: the reaper ends without killing anything.
    close(reaperFd_);
    reaperFd_ = -1;
  }
}

void RabbitMQ::Freeze() {
  if (broker_) broker_->Signal(SIGSTOP);
}

void RabbitMQ::Thaw() {
  if (broker_) broker_->Signal(SIGCONT);
}

bool RabbitMQ::Running() { return broker_ && broker_->Running(); }

std::string RabbitMQ::Url() const {
  return "amqp://" + user_ + ":" + password_ + "@127.0.0.1:" + std::to_string(amqpPort_) + "/";
}

std::string RabbitMQ::Output() const {
  if (!broker_) return lastOutput_;
  return broker_->Stdout() + broker_->Stderr();
}

RabbitMQ& RabbitMQ::Shared() {
  static RabbitMQ* shared = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    shared = new RabbitMQ();
    shared->Start();
    // Stopped explicitly at exit: static destruction order would not promise the broker goes
    // before the folders it uses.
    std::atexit([] {
      delete shared;
      shared = nullptr;
    });
  });
  return *shared;
}

}  // namespace brisklet::testsupport
