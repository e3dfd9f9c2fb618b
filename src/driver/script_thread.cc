#include "driver/script_thread.h"

namespace brisklet::driver {

ScriptThread::ScriptThread(std::chrono::milliseconds batchWindow)
    : loop_(std::make_shared<common::EventLoop>("script")) {
  // With the 2 ms default, streams from about 750 datagrams a second are read and published in
  // rounds (RoundSpacing); slower ones are handled datagram by datagram, as they come.
  loop_->SetMinRoundInterval(batchWindow);
}

// Servers and the queue's connection may still hold the loop: it is ended here, not when the last
// of them lets go.
ScriptThread::~ScriptThread() { (void)loop_->Quit(kQuitGrace); }

}  // namespace brisklet::driver
