#include "sdk/link/call_set.h"

namespace brisklet::platform {

CallSet::Registration::Registration(CallSet& set, grpc::ClientContext* call) : set_(set), call_(call) {
  std::lock_guard lk(set_.mu_);
  set_.calls_.insert(call_);
  if (set_.cancelled_) call_->TryCancel();
}

CallSet::Registration::~Registration() {
  std::lock_guard lk(set_.mu_);
  set_.calls_.erase(call_);
}

void CallSet::Cancel() {
  std::lock_guard lk(mu_);
  cancelled_ = true;
  // Under the lock: a registered context cannot be destroyed while it is being cancelled.
  for (auto* c : calls_) c->TryCancel();
}

bool CallSet::Cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

}  // namespace brisklet::platform
