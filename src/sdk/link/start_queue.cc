#include "sdk/link/start_queue.h"

#include <utility>

namespace brisklet::platform {

void StartQueue::Push(Request r) {
  bool startWorker = false;
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    dropped = closed_;
    if (!dropped) {
      const uint64_t position = taken_ + waiting_.size();
      if (!r.refusal) {
        if (newestConfig_ && *newestConfig_ >= taken_) {
          Entry& older = waiting_[*newestConfig_ - taken_];
          older.superseded = true;
          older.newer = r.id;
          older.request.apply = nullptr;  // the configuration it held is not needed any more
        }
        newestConfig_ = position;
      }
      waiting_.push_back(Entry{std::move(r), false, {}});
      startWorker = !working_;
      working_ = true;
    }
  }
  if (dropped) {
    if (r.skip) r.skip(Skip::Stopped, {});
  } else if (startWorker) {
    tasks_.Go([this] { drain(); });
  }
}

void StartQueue::Close() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    taken_ += waiting_.size();
    dropped.swap(waiting_);
    newestConfig_.reset();
  }
  for (Entry& e : dropped) {
    if (e.request.skip) e.request.skip(Skip::Stopped, {});
  }
}

size_t StartQueue::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

void StartQueue::drain() {
  for (;;) {
    Entry e;
    {
      std::lock_guard lk(mu_);
      if (waiting_.empty()) {
        working_ = false;
        return;
      }
      e = std::move(waiting_.front());
      waiting_.pop_front();
      ++taken_;
    }
    if (e.superseded) {
      e.request.skip(Skip::Superseded, e.newer);
    } else {
      e.request.apply();
    }
  }
}

}  // namespace brisklet::platform
