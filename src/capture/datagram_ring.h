// DatagramRing: a bounded queue of datagrams from one producer thread to one consumer thread,
// in one block of memory allocated up front.
//
// A push copies the datagram (with its sender's text, port and time) into the block and
// publishes it with one release store; it never allocates, locks or wakes the consumer, and
// fails at once when the block has no room (the caller counts the drop). The consumer polls.
//
// Threads: Push on the producer only, Pop on the consumer only; Reset while neither runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace brisklet::capture {

class DatagramRing {
 public:
  struct Entry {
    int64_t timeNs;
    uint16_t port;        // the receiving port
    uint16_t senderPort;
    std::string_view senderIp;  // 192.0.2.7, 2001:db8::1
    std::span<const uint8_t> data;
  };

  // `bytes` is rounded up to a multiple of 8; each datagram takes its size plus its sender's
  // text plus 24 bytes, rounded up to 8.
  explicit DatagramRing(size_t bytes) : size_((bytes + 7) / 8 * 8), block_(new uint8_t[size_]) {}

  bool Push(const Entry& e) noexcept {
    const size_t need = Need(e.senderIp.size(), e.data.size());
    if (need > size_) return false;
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t tail = tail_.load(std::memory_order_acquire);
    size_t at = head % size_;
    // A record never wraps: when it does not fit before the end, a skip mark fills the rest.
    size_t skip = at + need > size_ ? size_ - at : 0;
    if (head + skip + need - tail > size_) return false;
    if (skip) {
      if (skip >= kHeader) WriteHeader(at, kSkip, 0, 0, 0, 0);
      at = 0;
    }
    WriteHeader(at, static_cast<uint32_t>(e.data.size()), e.timeNs, e.port, e.senderPort,
                static_cast<uint8_t>(e.senderIp.size()));
    std::memcpy(&block_[at + kHeader], e.senderIp.data(), e.senderIp.size());
    if (!e.data.empty()) std::memcpy(&block_[at + kHeader + e.senderIp.size()], e.data.data(), e.data.size());
    head_.store(head + skip + need, std::memory_order_release);
    return true;
  }

  // The oldest datagram, valid until the next Pop; false when empty.
  bool Pop(Entry& e) noexcept {
    for (;;) {
      if (pending_) {
        tail_.store(tail_.load(std::memory_order_relaxed) + pending_, std::memory_order_release);
        pending_ = 0;
      }
      const uint64_t tail = tail_.load(std::memory_order_relaxed);
      const uint64_t head = head_.load(std::memory_order_acquire);
      if (tail == head) return false;
      const size_t at = tail % size_;
      if (size_ - at < kHeader || Load<uint32_t>(at) == kSkip) {
        tail_.store(tail + (size_ - at), std::memory_order_release);
        continue;
      }
      const uint32_t len = Load<uint32_t>(at);
      const uint8_t ipLen = block_[at + 20];
      e.timeNs = Load<int64_t>(at + 8);
      e.port = Load<uint16_t>(at + 16);
      e.senderPort = Load<uint16_t>(at + 18);
      e.senderIp = std::string_view(reinterpret_cast<const char*>(&block_[at + kHeader]), ipLen);
      e.data = std::span<const uint8_t>(&block_[at + kHeader + ipLen], len);
      pending_ = Need(ipLen, len);
      return true;
    }
  }

  // Empties the ring. Neither side may run.
  void Reset() noexcept {
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    pending_ = 0;
  }

 private:
  static constexpr size_t kHeader = 24;  // length, (pad), time, port, sender port, sender text length
  static constexpr uint32_t kSkip = 0xffffffff;

  static size_t Need(size_t ip, size_t data) { return (kHeader + ip + data + 7) / 8 * 8; }

  template <class T>
  T Load(size_t at) const {
    T v;
    std::memcpy(&v, &block_[at], sizeof v);
    return v;
  }
  template <class T>
  void Store(size_t at, T v) {
    std::memcpy(&block_[at], &v, sizeof v);
  }
  void WriteHeader(size_t at, uint32_t len, int64_t timeNs, uint16_t port, uint16_t senderPort, uint8_t ipLen) {
    Store(at, len);
    Store(at + 8, timeNs);
    Store(at + 16, port);
    Store(at + 18, senderPort);
    block_[at + 20] = ipLen;
  }

  const size_t size_;
  std::unique_ptr<uint8_t[]> block_;
  alignas(64) std::atomic<uint64_t> head_{0};  // written by the producer
  alignas(64) std::atomic<uint64_t> tail_{0};  // written by the consumer
  size_t pending_ = 0;                          // the consumer's: bytes of the entry it holds
};

}  // namespace brisklet::capture
