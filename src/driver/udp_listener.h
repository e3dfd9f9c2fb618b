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
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/event_loop.h"
#include "common/metrics.h"
#include "driver/udp_addr.h"

namespace brisklet::driver {

// A datagram read from the socket but not handled yet.
struct PendingDatagram {
  UdpAddr from;
  std::vector<uint8_t> data;
};

// A bound socket passed from one server to the next, with the datagrams the first read but did
// not handle, so that a new configuration takes over the port without a datagram lost.
//
// The stopping server puts the socket in on its loop, the next server takes it on the same loop
// later; the one who asked for the handover may give it up meanwhile (a configuration that
// failed), which closes the socket at once or as soon as it is put in. Thread-safe.
class UdpHandover {
 public:
  explicit UdpHandover(int port) : port_(port) {}
  ~UdpHandover();
  UdpHandover(const UdpHandover&) = delete;
  UdpHandover& operator=(const UdpHandover&) = delete;

  int port() const { return port_; }
  // `drops`: the socket's kernel drop count as last seen, so the next listener counts only new ones.
  void Put(int fd, std::vector<PendingDatagram> pending, uint32_t drops);
  // The socket (-1 when none was put in), its datagrams and its drop count.
  int Take(std::vector<PendingDatagram>& pending, uint32_t& drops);
  void Abandon();

 private:
  const int port_;
  std::mutex mu_;
  int fd_ = -1;
  uint32_t drops_ = 0;
  bool abandoned_ = false;
  std::vector<PendingDatagram> pending_;
};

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
    std::function<void()> dropped;           // the kernel reported drops not seen before
  };

  UdpListener();
  ~UdpListener();  // closes a socket still open
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  // Binds `port` and asks for a receive buffer of `readBuffer` bytes (0: the system's default).
  // Errors: "无效的监听地址, %w"; "启动服务失败, %+v".
  common::Error Bind(int64_t port, int64_t readBuffer);

  // Takes over the socket (and the datagrams in hand) of a listener that Released it, asking
  // for `readBuffer` again; false when there was none to take.
  bool Adopt(UdpHandover& from, int64_t readBuffer);

  // Loop thread. Starts reading; false with errno when the loop cannot watch the socket.
  bool Watch(common::EventLoop& loop, Callbacks callbacks);
  // Loop thread. Stops reading and closes the socket; what it still holds is dropped.
  void Close();
  // Loop thread. Stops reading and hands the open socket, with the datagrams of the batch in
  // hand that were not handled (stopping() was true), to `to`.
  void Release(UdpHandover& to);

  int localPort() const { return localPort_; }
  int64_t readBufferBytes() const { return readBufferBytes_; }
  const std::string& listenText() const { return listenText_; }  // [::]:9000

 private:
  void Read();
  void AskReadBuffer(int64_t readBuffer);
  // Adds the batch's `n` datagrams, their bytes and the drops they report to the counters.
  void Count(int n);

 public:
  // Datagrams the kernel dropped at this socket (its receive buffer was full) since the last call.
  // The kernel reports its count with the next datagram it does queue. On the loop.
  uint64_t TakeUnreportedDrops() { return std::exchange(unreported_, 0); }

 private:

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
  std::vector<PendingDatagram> unhandled_;  // the rest of a batch cut short by stopping()
  // One control buffer per slot, for the drop count (SO_RXQ_OVFL) the kernel attaches.
  std::unique_ptr<uint8_t[]> control_;
  uint32_t drops_ = 0;  // the socket's drop count last seen
  uint64_t unreported_ = 0;  // drops seen since the last TakeUnreportedDrops
  metrics::Counter& received_;
  metrics::Counter& bytes_;
  metrics::Counter& dropped_;
  sockaddr_storage lastFrom_{};
  socklen_t lastLen_ = 0;
  UdpAddr sender_;
};

}  // namespace brisklet::driver
