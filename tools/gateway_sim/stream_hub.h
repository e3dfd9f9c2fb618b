// The open streams of one kind on the simulated gateway: the driver keeps each stream open,
// and requests pushed from elsewhere (a command, a changed instance file) go to every open one.
//
// A peer's writer is used under its own lock and never after its stream has ended.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <grpcpp/support/sync_stream.h>

namespace brisklet::gatewaysim {

template <class W, class R>
class StreamHub {
 public:
  using Writer = grpc::ServerReaderWriter<W, R>;

  class Peer {
   public:
    explicit Peer(Writer* rw) : rw_(rw) {}
    bool Send(const W& m) {
      std::lock_guard lk(mu_);
      return open_ && rw_->Write(m);
    }
    void Close() {
      std::lock_guard lk(mu_);
      open_ = false;
    }

   private:
    std::mutex mu_;
    bool open_ = true;
    Writer* rw_;
  };

  // Serves one stream until the driver ends it: `onOpen` may send the first requests, `onRead`
  // sees every answer.
  void Serve(Writer* rw, const std::function<void(Peer&)>& onOpen, const std::function<void(const R&)>& onRead) {
    auto peer = std::make_shared<Peer>(rw);
    {
      std::lock_guard lk(mu_);
      peers_.push_back(peer);
    }
    onOpen(*peer);
    R msg;
    while (rw->Read(&msg)) {
      onRead(msg);
      msg.Clear();
    }
    peer->Close();
    std::lock_guard lk(mu_);
    std::erase(peers_, peer);
  }

  // Sends `m` on every open stream; returns how many took it.
  int Broadcast(const W& m) {
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lk(mu_);
      peers = peers_;
    }
    int n = 0;
    for (auto& p : peers) n += p->Send(m) ? 1 : 0;
    return n;
  }

  size_t Open() const {
    std::lock_guard lk(mu_);
    return peers_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

}  // namespace brisklet::gatewaysim
