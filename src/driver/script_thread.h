// The script thread: the one long-lived thread on which every UDP server of the process runs its
// datagram loop, and so every script VM of the data path lives.
//
// Script values belong to the thread that made them. The shared context store keeps values across
// driver restarts and hands them from one VM to another; with all VMs on one thread, a value a
// script stored before a restart can still be read (copied) by the VMs of the next server. It also
// gives the arrival-order guarantee for free: one datagram is handled at a time, process-wide.
#pragma once

#include <functional>

namespace driver {

class ScriptThread {
 public:
  // The process's script thread, started on first use. It waits idle when there is nothing to do;
  // when the process returns from main, the thread finishes its tasks (briefly) and ends, so
  // the engine can shut down cleanly.
  static ScriptThread& Shared();

  // Runs `task` on the thread after the tasks posted before it.
  void Post(std::function<void()> task);

  // Whether the caller is the script thread.
  bool OnThread() const;

  class Impl;

 private:
  explicit ScriptThread(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

}  // namespace driver
