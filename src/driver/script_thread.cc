#include "driver/script_thread.h"

#include <chrono>
#include <cstdlib>

namespace driver {

namespace {

common::EventLoop* gLoop = nullptr;

// A process that returns from main (tests, tools) must not leave the engine running on this
// thread while the engine's static objects are destroyed. A loop that is still handling a
// datagram at exit is not waited for long.
void QuitAtExit() { gLoop->Quit(std::chrono::seconds(2)); }

}  // namespace

ScriptThread::ScriptThread() : loop_(std::make_shared<common::EventLoop>("script")) {
  // Under a stream of more than ~5,000 datagrams a second, a round every 0.2 ms reads and
  // publishes what came meanwhile in one go; slower streams are handled datagram by datagram.
  loop_->SetMinRoundInterval(std::chrono::microseconds(200));
}

ScriptThread& ScriptThread::Shared() {
  // Never destroyed: a datagram may still be in hand when the process exits.
  static ScriptThread* shared = [] {
    auto* t = new ScriptThread();
    gLoop = t->loop_.get();
    std::atexit(QuitAtExit);
    return t;
  }();
  return *shared;
}

}  // namespace driver
