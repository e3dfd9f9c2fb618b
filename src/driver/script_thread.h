// The script thread: the one long-lived thread on which every UDP server of the process reads its
// datagrams and runs its script, and so every script VM of the data path lives. It is an event
// loop (common/event_loop.h): the UDP socket, the queue's connection and their timers are watched
// there, so a datagram travels from the socket through the script to the broker's socket without
// waking another thread.
//
// Script values belong to the thread that made them. The shared context store keeps values across
// driver restarts and hands them from one VM to another; with all VMs on one thread, a value a
// script stored before a restart can still be read (copied) by the VMs of the next server. It also
// gives the arrival-order guarantee for free: one datagram is handled at a time, process-wide.
#pragma once

#include <functional>
#include <memory>

#include "common/event_loop.h"

namespace driver {

class ScriptThread {
 public:
  // The process's script thread, started on first use. When the process returns from main, the
  // loop finishes its tasks (briefly) and ends, so the engine can shut down cleanly; the service
  // itself ends with _Exit and never waits for it.
  static ScriptThread& Shared();

  const std::shared_ptr<common::EventLoop>& loop() const { return loop_; }
  // Runs `task` on the thread after the tasks posted before it.
  void Post(std::function<void()> task) { loop_->Post(std::move(task)); }
  // Whether the caller is the script thread.
  bool OnThread() const { return loop_->OnThread(); }

 private:
  ScriptThread();
  std::shared_ptr<common::EventLoop> loop_;
};

}  // namespace driver
