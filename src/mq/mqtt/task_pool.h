// A few worker threads that run queued tasks: received messages are handed to their handlers
// here, off the client library's own thread, so a slow handler never stalls keep-alive or
// acknowledgements. Tasks may run concurrently and out of submission order. The threads start
// with the first task, so a pool nothing is posted to costs no thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brisklet::mq::mqtt {

class TaskPool {
 public:
  explicit TaskPool(size_t threads);
  ~TaskPool();  // Stop()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; ignored after Stop().
  void Post(std::function<void()> task);
  // Runs the tasks already queued, then ends the workers. Idempotent; must not be called from a
  // task.
  void Stop();

 private:
  void Work();

  const size_t threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;  // with mu_
};

}  // namespace brisklet::mq::mqtt
