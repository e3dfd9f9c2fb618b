// UdpListener: the UDP socket of a server and its reads.
//
// It binds one port on every local address (IPv6 with IPv4 mapped in, IPv4 where the host has no
// IPv6) and, once watched by an event loop, reads what the socket holds in batches (recvmmsg: one
// system call for up to kBatch datagrams) and hands the datagrams on one by one, in arrival order.
// It knows nothing of what handles them.
//
// It counts what it reads (datagrams, bytes) and what the kernel dropped at the socket because the
// receive buffer was full: the socket asks for SO_RXQ_OVFL, with which every datagram read carries
// the socket's drop count as it was when the datagram was queued, so drops become known with the
// next datagram that gets through. Counting costs two relaxed adds per batch.
//
// Threads: Bind on any thread; Watch and Close on the loop's thread, as are the callbacks.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/error.h"
#include "common/event_loop.h"
#include "common/metrics.h"
#include "driver/udp_addr.h"

namespace driver {

class UdpListener {
 public:
  static constexpr size_t kBufferSize = 65536;  // the largest datagram
  static constexpr unsigned kBatch = 32;
  // Batches read per readiness before the loop gets to its other work (the queue's connection,
  // timers): the broker's socket is serviced even while datagrams stream in.
  static constexpr int kRoundsPerWake = 4;

  struct Callbacks {
    std::function<void(const UdpAddr& from, std::span<const uint8_t> data)> datagram;
    std::function<void(int err)> readError;  // a failed read other than "nothing to read"
    std::function<bool()> stopping;          // checked between datagrams of a batch
  };

  UdpListener();
  ~UdpListener();  // closes a socket still open
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Binds `port` and asks for a receive buffer of `readBuffer` bytes (0: the system's default).
  // Errors: "无效的监听地址, %w"; "启动服务失败, %+v".
  common::Error Bind(int64_t port, int64_t readBuffer);

  // Loop thread. Starts reading; false with errno when the loop cannot watch the socket.
  bool Watch(common::EventLoop& loop, Callbacks callbacks);
  // Loop thread. Stops reading and closes the socket; what it still holds is dropped.
  void Close();

  int localPort() const { return localPort_; }
  int64_t readBufferBytes() const { return readBufferBytes_; }
  const std::string& listenText() const { return listenText_; }  // [::]:9000

 private:
  void Read();
  // Adds the batch's `n` datagrams, their bytes and the drops they report to the counters.
  void Count(int n);

  int fd_ = -1;
  int localPort_ = 0;
  int64_t readBufferBytes_ = 0;
  std::string listenText_;

  common::EventLoop* loop_ = nullptr;
  int watch_ = -1;
  Callbacks callbacks_;
  // The batch's buffers and headers, made once: kBatch * kBufferSize bytes that stay untouched
  // (and so cost no memory) beyond what datagrams actually fill.
  std::unique_ptr<uint8_t[]> buffers_;
  std::unique_ptr<struct mmsghdr[]> headers_;
  std::unique_ptr<struct iovec[]> iovecs_;
  std::unique_ptr<sockaddr_storage[]> from_;
  // One control buffer per slot, for the drop count (SO_RXQ_OVFL) the kernel attaches.
  std::unique_ptr<uint8_t[]> control_;
  uint32_t drops_ = 0;  // the socket's drop count last seen
  metrics::Counter& received_;
  metrics::Counter& bytes_;
  metrics::Counter& dropped_;
  sockaddr_storage lastFrom_{};
  socklen_t lastLen_ = 0;
  UdpAddr sender_;
};

}  // namespace driver
