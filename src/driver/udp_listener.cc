#include "driver/udp_listener.h"

#include <netinet/in.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/format.h"
#include "common/process_metrics.h"

namespace brisklet::driver {

using common::Error;

namespace {

// A socket on every local address: IPv6 with IPv4 mapped in where the host has IPv6, else IPv4.
// Returns the descriptor and its listen text, or -1 with errno set.
int BindUdp(uint16_t port, std::string& host) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      host = "[::]";
      return fd;
    }
    int err = errno;
    close(fd);
    errno = err;
    if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return -1;
  } else if (errno != EAFNOSUPPORT) {
    return -1;
  }
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  host = "0.0.0.0";
  return fd;
}

// Room for the one control message of a read: the drop count.
constexpr size_t kControlSize = CMSG_SPACE(sizeof(uint32_t));

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

UdpHandover::~UdpHandover() {
  if (fd_ >= 0) close(fd_);
}

void UdpHandover::Put(int fd, std::vector<PendingDatagram> pending, uint32_t drops) {
  std::lock_guard lk(mu_);
  if (abandoned_) {
    if (fd >= 0) close(fd);
    return;
  }
  fd_ = fd;
  drops_ = drops;
  pending_ = std::move(pending);
}

int UdpHandover::Take(std::vector<PendingDatagram>& pending, uint32_t& drops) {
  std::lock_guard lk(mu_);
  drops = drops_;
  pending = std::move(pending_);
  pending_.clear();
  return std::exchange(fd_, -1);
}

void UdpHandover::Abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  pending_.clear();
}

UdpListener::UdpListener()
    : received_(metrics::DatagramsReceived()),
      bytes_(metrics::DatagramBytesReceived()),
      dropped_(metrics::DatagramsDropped()) {}

UdpListener::~UdpListener() {
  if (fd_ >= 0) close(fd_);
}

Error UdpListener::Bind(int64_t port, int64_t readBuffer) {
  if (port < 0 || port > 65535) {
    return Error::Errorf("无效的监听地址, %w", Error::Errorf("address %d: invalid port", port));
  }
  std::string host;
  int fd = BindUdp(static_cast<uint16_t>(port), host);
  if (fd < 0) {
    return Error::Errorf("启动服务失败, %+v", Error::Errorf("listen udp :%d: bind: %s", port, std::strerror(errno)));
  }
  fd_ = fd;
  AskReadBuffer(readBuffer);
  localPort_ = BoundPort(fd);
  listenText_ = common::Format("%s:%d", host, localPort_);
  return {};
}

void UdpListener::AskReadBuffer(int64_t readBuffer) {
  // Bursts wait in this buffer while a handler or a publish is slow. The kernel caps an ordinary
  // request at net.core.rmem_max; a process with CAP_NET_ADMIN (often root) may go beyond it, so
  // that is tried first. The kernel reports twice what it keeps, for its bookkeeping.
  if (readBuffer > 0) {
    int want = readBuffer > (int64_t{1} << 30) ? (1 << 30) : static_cast<int>(readBuffer);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
  }
  // Datagrams the kernel drops for want of room are otherwise only visible in /proc/net/udp.
  int one = 1;
  (void)setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  int granted = 0;
  socklen_t glen = sizeof granted;
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &glen) == 0) readBufferBytes_ = granted / 2;
}

bool UdpListener::Adopt(UdpHandover& from, int64_t readBuffer) {
  fd_ = from.Take(unhandled_, drops_);
  if (fd_ < 0) return false;
  AskReadBuffer(readBuffer);
  localPort_ = BoundPort(fd_);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool v6 = getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  listenText_ = common::Format("%s:%d", v6 ? "[::]" : "0.0.0.0", localPort_);
  return true;
}

bool UdpListener::Watch(common::EventLoop& loop, Callbacks callbacks) {
  callbacks_ = std::move(callbacks);
  buffers_.reset(new uint8_t[size_t{kBatch} * kBufferSize]);
  headers_.reset(new mmsghdr[kBatch]);
  iovecs_.reset(new iovec[kBatch]);
  from_.reset(new sockaddr_storage[kBatch]);
  control_.reset(new uint8_t[kBatch * kControlSize]);
  loop_ = &loop;
  // What the previous listener of this socket had read but not handled comes first.
  std::vector<PendingDatagram> inherited = std::move(unhandled_);
  unhandled_.clear();
  for (const PendingDatagram& d : inherited) callbacks_.datagram(d.from, d.data);
  watch_ = loop.Watch(fd_, EPOLLIN, [this](uint32_t) { Read(); });
  return watch_ >= 0;
}

void UdpListener::Release(UdpHandover& to) {
  if (watch_ >= 0) loop_->Unwatch(watch_);
  watch_ = -1;
  to.Put(std::exchange(fd_, -1), std::move(unhandled_), drops_);
  unhandled_.clear();
  callbacks_ = {};
}

void UdpListener::Close() {
  if (watch_ >= 0) loop_->Unwatch(watch_);
  watch_ = -1;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  unhandled_.clear();
  callbacks_ = {};  // they may hold what owns this listener
}

void UdpListener::Read() {
  for (int round = 0; round < kRoundsPerWake; ++round) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iovecs_[i] = iovec{buffers_.get() + size_t{i} * kBufferSize, kBufferSize};
      headers_[i].msg_hdr =
          msghdr{&from_[i], sizeof(sockaddr_storage), &iovecs_[i], 1, control_.get() + i * kControlSize, kControlSize, 0};
      headers_[i].msg_len = 0;
    }
    const int n = recvmmsg(fd_, headers_.get(), kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && callbacks_.readError) {
        callbacks_.readError(errno);
      }
      return;
    }
    Count(n);
    loop_->CountItems(static_cast<uint64_t>(n));
    for (int i = 0; i < n; ++i) {
      const msghdr& h = headers_[i].msg_hdr;
      // Most datagrams come from a sender seen just before: its texts are kept, not rebuilt.
      if (h.msg_namelen != lastLen_ || std::memcmp(&from_[i], &lastFrom_, h.msg_namelen) != 0) {
        sender_ = UdpAddr::From(reinterpret_cast<const sockaddr*>(&from_[i]), h.msg_namelen);
        std::memcpy(&lastFrom_, &from_[i], h.msg_namelen);
        lastLen_ = h.msg_namelen;
      }
      const std::span<const uint8_t> data(static_cast<const uint8_t*>(h.msg_iov->iov_base), headers_[i].msg_len);
      if (callbacks_.stopping && callbacks_.stopping()) {
        // Kept for a listener that takes the socket over (Release); dropped with it otherwise.
        unhandled_.push_back(PendingDatagram{sender_, std::vector<uint8_t>(data.begin(), data.end())});
        continue;
      }
      callbacks_.datagram(sender_, data);
      if (fd_ < 0) return;  // closed by what handled the datagram
    }
    if (n < static_cast<int>(kBatch) || (callbacks_.stopping && callbacks_.stopping())) return;
  }
  // The socket may hold more than this wake-up's share: the next round comes without the loop's
  // batch window, or a stream faster than the share per window would overflow the buffer.
  loop_->ItemsLeft();
}

void UdpListener::Count(int n) {
  uint64_t bytes = 0;
  uint32_t drops = drops_;
  for (int i = 0; i < n; ++i) {
    bytes += headers_[i].msg_len;
    msghdr& h = headers_[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
    }
  }
  received_.Inc(static_cast<uint64_t>(n));
  bytes_.Inc(bytes);
  // The kernel's count only grows (modulo 2^32); the unsigned difference survives its wrap.
  if (drops != drops_) {
    const uint32_t fresh = drops - drops_;
    dropped_.Inc(fresh);
    unreported_ += fresh;
    drops_ = drops;
    if (callbacks_.dropped) callbacks_.dropped();
  }
}

}  // namespace brisklet::driver
