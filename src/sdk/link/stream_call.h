// One open request stream: its call context, the reader-writer, and the lock that serialises
// the answers of concurrent handlers (and, on the start stream, of the receiving task).
//
// Handlers may outlive the stream: once the receiving side has closed the stream, Send() fails
// without touching the finished call. Reading happens on one task only; gRPC allows it to run
// alongside a write.
#pragma once

#include <memory>
#include <mutex>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "common/error.h"

namespace brisklet::platform {

template <class Up, class Down>
class StreamCall {
 public:
  explicit StreamCall(std::unique_ptr<grpc::ClientContext> ctx) : ctx_(std::move(ctx)) {}

  grpc::ClientContext* context() { return ctx_.get(); }
  void Attach(std::unique_ptr<grpc::ClientReaderWriter<Up, Down>> rw) { rw_ = std::move(rw); }
  bool Read(Down* m) { return rw_->Read(m); }

  common::Error Send(const Up& m) {
    std::lock_guard lk(sendMu_);
    if (closed_ || !rw_->Write(m)) return common::Error::New("stream closed");
    return {};
  }

  // Half-closes the stream; no answer is sent after this. A false WritesDone only means the
  // call has already ended, which the receive failure in hand reports better.
  void CloseSend() {
    std::lock_guard lk(sendMu_);
    if (closed_) return;
    closed_ = true;
    rw_->WritesDone();
  }

  grpc::Status Finish() { return rw_->Finish(); }

 private:
  std::unique_ptr<grpc::ClientContext> ctx_;  // outlives rw_ (declared first, destroyed last)
  std::mutex sendMu_;
  bool closed_ = false;
  std::unique_ptr<grpc::ClientReaderWriter<Up, Down>> rw_;
};

}  // namespace brisklet::platform
