#include "sdk/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/logger.h"

namespace brisklet::sdk {

namespace {

enum class Phase { Starting, Waiting, Stopping };

struct State {
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Starting;
  int received = 0;
  bool ignoredAtStart[2] = {false, false};  // SIGTERM, SIGINT (e.g. started in the background by a shell)
};

int Slot(int sig) { return sig == SIGTERM ? 0 : 1; }

State& Shared() {
  static State* s = new State();  // never destroyed: the watcher may outlive static destruction
  return *s;
}

// The signals the watcher takes: the two stop signals and SIGHUP.
sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void ReopenLog() {
  auto reopened = logger::ReopenOutput();
  if (!reopened.ok()) {
    logger::Errorf("收到 SIGHUP, 重新打开日志文件失败, %s", reopened.error().Text());
  } else if (reopened->empty()) {
    logger::Infof("收到 SIGHUP, 日志不写入文件, 无需重新打开");
  } else {
    logger::Infof("收到 SIGHUP, 已重新打开日志文件 %s", *reopened);
  }
}

[[noreturn]] void DefaultAction(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached unless the default action was to ignore
}

void Watch() {
  sigset_t set = WatchedSet();
  State& s = Shared();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      ReopenLog();
      continue;
    }
    std::unique_lock lk(s.mu);
    switch (s.phase) {
      case Phase::Starting:
        if (s.ignoredAtStart[Slot(sig)]) break;
        lk.unlock();
        DefaultAction(sig);
      case Phase::Waiting:
        s.received = sig;
        s.phase = Phase::Stopping;
        s.cv.notify_all();
        break;
      case Phase::Stopping:
        lk.unlock();
        logger::Warnf("停止过程中再次收到信号 %s, 立即退出", SignalName(sig));
        std::fflush(nullptr);
        _exit(1);
    }
  }
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

void InstallStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = WatchedSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal never reaches sigwait. A shell starts background jobs with SIGINT
    // ignored; the service still wants it as a stop request once it runs.
    State& s = Shared();
    for (int sig : {SIGTERM, SIGINT}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) {
        s.ignoredAtStart[Slot(sig)] = true;
        signal(sig, SIG_DFL);
      }
    }
    std::thread(Watch).detach();
  });
}

std::string WaitForStopSignal(const std::function<void()>& onWaiting) {
  InstallStopSignals();
  State& s = Shared();
  std::unique_lock lk(s.mu);
  s.phase = Phase::Waiting;
  if (onWaiting) {
    lk.unlock();
    onWaiting();
    lk.lock();
  }
  s.cv.wait(lk, [&] { return s.phase == Phase::Stopping; });
  return SignalName(s.received);
}

bool WaitingForStopSignal() {
  State& s = Shared();
  std::lock_guard lk(s.mu);
  return s.phase == Phase::Waiting;
}

}  // namespace brisklet::sdk
