// Background tasks the link starts (loops and request handlers), each on a thread of its own,
// counted so that the final stop can wait until none of them still touches the link, the
// driver or the application.
//
// Tasks are detached: a loop may retire its own generation (restart runs on the health loop),
// which rules out joining by the owner of the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace brisklet::platform {

class TaskGroup {
 public:
  TaskGroup();
  // Runs `fn` on a new thread.
  void Go(std::function<void()> fn);
  // Blocks until every task started so far (and any they start meanwhile) has returned.
  void Wait();
  size_t Running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brisklet::platform
