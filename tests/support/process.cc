/*
 * Runs child processes for tests and gives them free loopback ports and temporary folders. A
 * Process builds its child's environment, forks, and sends the child's output to two files in a
 * folder of its own, which the output methods read afresh on each call. Running() polls the child
 * without blocking and stores its decoded status once it has ended; Signal(), Wait() and Stop() go
 * through it, so they share that one result. Run() chains these steps for a single command, and
 * ManPageWarnings() builds on Run().
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brisklet::testsupport {
namespace {

// A socket of `type` bound to a free 127.0.0.1 port, which goes to `port`.
int BindLoopback(int type, int& port) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one it took.
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int FreePort(int type) {
  int port = 0;
  close(BindLoopback(type, port));
  return port;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Maps a wait status to one number as shells do: exit code 3 gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137.
int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

int FreeTcpPort() { return FreePort(SOCK_STREAM); }
int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

SilentListener::SilentListener() : fd_(BindLoopback(SOCK_STREAM, port_)) {
  if (listen(fd_, 8) != 0) {
    // The destructor does not run when a constructor throws, so the socket has to be closed here.
    close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentListener::~SilentListener() { close(fd_); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/brisklet-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp() overwrites the X's in place, so it needs a writable, null-terminated copy of the
  // template.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  // `name` may contain subfolders, such as "a/b.conf"; they are created first.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

Process::Process(Options opts) : group_(opts.newProcessGroup) {
  std::string out = dir_.path() + "/stdout";
  std::string err = dir_.path() + "/stderr";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    bool drop = opts.env.count(k) > 0;
    for (const auto& u : opts.unsetEnv) drop |= (u == k);
    if (!drop) env.push_back(kv);
  }
  // Added after the filter above, so a variable named in both `env` and `unsetEnv` ends up set.
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Parent and child both set the group, since either may run first after fork(); a signal to
    // the group then works as soon as the constructor returns.
    if (group_) setpgid(0, 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    for (auto& a : opts.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    // execvpe() looks the program up in the PATH of this process, not in the one passed in `envp`.
    // It returns only on failure, which then shows as exit status 127.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (group_) setpgid(pid_, pid_);
}

Process::~Process() {
  if (pid_ > 0 && !status_) Stop(SIGKILL, std::chrono::milliseconds(2000));
}

bool Process::Running() {
  if (status_) return false;
  int st = 0;
  // A successful waitpid() reaps the child and frees its pid, so the status is kept and the pid is
  // not waited for again.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = DecodeStatus(st);
    return false;
  }
  return true;
}

void Process::Signal(int sig) {
  if (!Running()) return;
  // A negative pid addresses the whole process group.
  kill(group_ ? -pid_ : pid_, sig);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

int Process::Stop(int sig, std::chrono::milliseconds grace) {
  if (!Running()) return *status_;
  Signal(sig);
  if (auto s = Wait(grace)) return *s;
  kill(group_ ? -pid_ : pid_, SIGKILL);
  // SIGKILL takes effect asynchronously, so the child still has to be reaped; -1 means it had not
  // ended after five more seconds.
  return Wait(std::chrono::milliseconds(5000)).value_or(-1);
}

std::string Process::Stdout() const { return ReadFile(dir_.path() + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_.path() + "/stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Searches everything captured so far, so text printed before this call counts too.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

RunResult Run(const Process::Options& opts, std::chrono::milliseconds timeout) {
  Process p(opts);
  RunResult r;
  auto st = p.Wait(timeout);
  // A command that overruns is killed and normally reports 137; its output up to then is still
  // returned.
  r.status = st ? *st : p.Stop(SIGKILL);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

bool WaitForTcpPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string BuildDir() {
  const char* b = std::getenv("BRISKLET_BUILD_DIR");
  return b ? b : "build";
}

std::string SourceDir() {
  const char* s = std::getenv("BRISKLET_SOURCE_DIR");
  return s ? s : ".";
}

std::string FindProgram(const std::vector<std::string>& names) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/lib/rabbitmq/bin";
  // The order of `names` outranks the order of folders: a later name is tried only after the
  // earlier one was found nowhere.
  for (const auto& n : names) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      std::string p = dir + "/" + n;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "";
}

std::string ManPageWarnings(const std::string& page) {
  const std::string groff = FindProgram({"groff"});
  if (groff.empty()) return "";
  TempDir dir;
  dir.Write("page", page);
  RunResult r = Run({{groff, "-Tutf8", "-man", "-ww", "-z", dir.path() + "/page"}});
  // Text on stderr is returned even when groff exits with 0, as it does for mere warnings.
  if (!r.err.empty()) return r.err;
  return r.status == 0 ? "" : "exit " + std::to_string(r.status);
}

}  // namespace brisklet::testsupport
