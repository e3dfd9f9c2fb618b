// StartQueue: the link's start requests in the order they were received, applied one at a time
// by a single worker and answered in that same order.
//
// Applying a configuration replaces everything an earlier one set (log level, group, instance
// cache, the driver's server), so an older configuration still waiting when a newer one arrives
// would only be undone: it is superseded. It is answered in its turn without being applied, and
// what it holds (the configuration) is released at once, so at most one configuration waits
// whatever the gateway sends. A refusal (a request that was already found wrong on receipt)
// changes nothing and supersedes nothing; it too is answered in its turn. The configuration that
// runs once the queue is empty is therefore always the last good one received.
//
// The queue belongs to the client, not to one stream: a request received on a new link
// generation waits for one of the old generation still being applied, and supersedes one still
// waiting (whose answer then goes to its own, closed, stream and is lost).
//
// Threads: Push from the receiving tasks of the start streams, any generation. The worker is a
// task of `tasks`, started when a request arrives and none is running; it ends when the queue is
// empty, so the final stop's wait for the task group covers it. Close (final stop) drops what
// waits, and what is pushed after it, without applying or answering it; the request being applied
// runs to its end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/link/task_group.h"

namespace brisklet::platform {

class StartQueue {
 public:
  // Why a request was not applied.
  enum class Skip {
    Superseded,  // a newer configuration was received while it waited
    Stopped,     // the link stopped while it waited
  };

  struct Request {
    std::string id;        // the gateway's request id, named in the answers of older ones
    bool refusal = false;  // answered in turn by `apply`; supersedes nothing
    // Applies and answers the request (or, for a refusal, answers it). Runs on the worker.
    std::function<void()> apply;
    // Called instead of `apply`, with the id of the request that superseded it (Superseded only).
    // Runs on the worker, or on the caller of Close or Push for Stopped.
    std::function<void(Skip, const std::string& newer)> skip;
  };

  explicit StartQueue(TaskGroup& tasks) : tasks_(tasks) {}
  StartQueue(const StartQueue&) = delete;
  StartQueue& operator=(const StartQueue&) = delete;

  void Push(Request r);
  // Final stop: every waiting request (superseded ones too) is skipped as Stopped on the caller,
  // and so is every request pushed from now on. Does not wait for the request being applied.
  void Close();
  // Requests received and not yet taken by the worker.
  size_t Waiting() const;

 private:
  struct Entry {
    Request request;
    bool superseded = false;
    std::string newer;
  };

  void drain();

  TaskGroup& tasks_;
  mutable std::mutex mu_;
  std::deque<Entry> waiting_;              // guarded by mu_
  uint64_t taken_ = 0;                     // guarded by mu_: entries ever taken off the front
  std::optional<uint64_t> newestConfig_;   // guarded by mu_: position of the configuration that
                                           // would be applied, among all entries ever pushed
  bool working_ = false;                   // guarded by mu_: the worker task runs
  bool closed_ = false;                    // guarded by mu_
};

}  // namespace brisklet::platform
