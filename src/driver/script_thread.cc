#include "driver/script_thread.h"

namespace brisklet::driver {

ScriptThread::ScriptThread() : loop_(std::make_shared<common::EventLoop>("script")) {
  // Under a stream of more than ~10,000 datagrams a second, a round every 0.2 ms reads and
  // publishes what came meanwhile in one go; slower streams are handled datagram by datagram.
  loop_->SetMinRoundInterval(std::chrono::microseconds(200));
}

// Servers and the queue's connection may still hold the loop: it is ended here, not when the last
// of them lets go.
ScriptThread::~ScriptThread() { (void)loop_->Quit(kQuitGrace); }

}  // namespace brisklet::driver
