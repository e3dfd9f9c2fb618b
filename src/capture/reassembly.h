// Reassembly of fragmented IPv4 UDP datagrams read from a capture, bounded: fragments of at most
// kMaxPending datagrams are held at once, at most kMaxFragments each, for at most `timeout` of
// capture time after a datagram's first fragment (what Linux waits, ipfrag_time, is 30 s). What
// cannot be put together whole (a fragment lost, overlapping pieces, a datagram beyond 65535
// bytes, a bound reached) is reported and dropped, never patched up.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "capture/frame_decode.h"

namespace brisklet::capture {

class Reassembler {
 public:
  static constexpr size_t kMaxPending = 64;
  static constexpr size_t kMaxFragments = 256;
  static constexpr int64_t kDefaultTimeoutNs = int64_t{30} * 1000 * 1000 * 1000;

  explicit Reassembler(int64_t timeoutNs = kDefaultTimeoutNs) : timeoutNs_(timeoutNs) {}

  // A fragment of packet `packet`, captured at `timeNs`. The whole IP payload (UDP header first)
  // when it completes its datagram. Each datagram given up adds a line to `problems`.
  std::optional<std::vector<uint8_t>> Add(const Decoded& fragment, int64_t timeNs, uint64_t packet,
                                          std::vector<std::string>& problems);
  // At the end of the capture: every datagram still missing a piece is reported.
  void Finish(std::vector<std::string>& problems);

 private:
  struct Key {
    uint8_t src[4], dst[4];
    uint16_t id;
    auto Tie() const { return std::tuple(std::to_array(src), std::to_array(dst), id); }
    bool operator<(const Key& o) const { return Tie() < o.Tie(); }
  };
  struct Piece {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Pending {
    uint64_t firstPacket = 0;
    int64_t firstTimeNs = 0;
    std::optional<uint32_t> total;  // known once the last fragment came
    size_t have = 0;                // bytes held
    std::vector<Piece> pieces;
  };

  void expire(int64_t nowNs, std::vector<std::string>& problems);
  static std::string Name(const Key& k, const Pending& p);

  const int64_t timeoutNs_;
  std::map<Key, Pending> pending_;
};

}  // namespace brisklet::capture
