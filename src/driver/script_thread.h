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
//
// Its rounds are spaced by the batch window (server.batchWindow, EventLoop::SetMinRoundInterval):
// under a steady stream a datagram may wait up to the window for the ones after it, and each round
// reads them in one go, runs their handlers one after another and writes their messages to the
// broker in one send, waking the thread (and the broker) once a round instead of once a datagram.
// The window is armed only by a round that handled something; an idle thread sleeps.
//
// The entry point makes one and hands its loop to the application (the queue's connection) and to
// the driver (the servers); tests and tools make their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "common/event_loop.h"
#include "sdk/config.h"

namespace brisklet::driver {

class ScriptThread {
 public:
  // How long the destructor waits for a task that is still running (a datagram in hand).
  static constexpr std::chrono::seconds kQuitGrace{2};

  // Starts the thread. `batchWindow`: the most a datagram waits for the ones after it; zero: none.
  explicit ScriptThread(std::chrono::milliseconds batchWindow = std::chrono::milliseconds(sdk::ServerConfig{}.BatchWindow));
  // Ends the loop once the tasks posted before have run and waits for the thread to end, engine
  // included, so that nothing runs a script while the process's static objects are destroyed. A
  // task that is still running after kQuitGrace (a script without a time limit that never ends)
  // is left behind rather than holding up the caller for good.
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  const std::shared_ptr<common::EventLoop>& loop() const { return loop_; }
  // Runs `task` on the thread after the tasks posted before it.
  void Post(std::function<void()> task) { loop_->Post(std::move(task)); }
  // Whether the caller is the script thread.
  bool OnThread() const { return loop_->OnThread(); }

 private:
  const std::shared_ptr<common::EventLoop> loop_;
};

}  // namespace brisklet::driver
