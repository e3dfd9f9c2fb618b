// The gRPC calls in flight on one link generation, so that closing the generation can cancel
// every one of them. gRPC channels have no "close": an open stream keeps its channel alive and
// its reader blocked until the call itself is cancelled.
//
// Thread-safe. A call registered after Cancel() is cancelled at once (a loop may open a stream
// just as the generation is being closed).
#pragma once

#include <mutex>
#include <unordered_set>

#include <grpcpp/client_context.h>

namespace brisklet::platform {

class CallSet {
 public:
  // Keeps `call` registered for the lifetime of the handle; the call context must outlive it.
  class Registration {
   public:
    Registration(CallSet& set, grpc::ClientContext* call);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    CallSet& set_;
    grpc::ClientContext* call_;
  };

  // Cancels every registered call and every call registered from now on.
  void Cancel();
  bool Cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::unordered_set<grpc::ClientContext*> calls_;
};

}  // namespace brisklet::platform
