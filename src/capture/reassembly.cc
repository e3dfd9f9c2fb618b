/*
 * Collects IPv4 fragments by source, destination and id until they make up a whole IP payload,
 * which is returned without its IP header. Time comes only from the packets' own stamps, so stale
 * datagrams are dropped when another fragment arrives. A datagram given up leaves one line in the
 * caller's problem list and its pieces are discarded. Finish has to follow the last fragment, or
 * incomplete datagrams go unreported.
 */
#include "capture/reassembly.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace brisklet::capture {

namespace {

constexpr uint32_t kMaxIpPayload = 65535 - 20;

std::string Ipv4Text(const uint8_t* b) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, b, text, sizeof text);
  return text;
}

}  // namespace

std::string Reassembler::Name(const Key& k, const Pending& p) {
  char id[8];
  std::snprintf(id, sizeof id, "0x%04x", k.id);
  return "packet " + std::to_string(p.firstPacket) + ": IPv4 fragments (id " + id + ", " + Ipv4Text(k.src) +
         " to " + Ipv4Text(k.dst) + ")";
}

void Reassembler::expire(int64_t nowNs, std::vector<std::string>& problems) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // A fragment exactly at the limit is still in time; only a greater age, counted from the first
    // one seen, drops the datagram.
    if (nowNs - it->second.firstTimeNs > timeoutNs_) {
      problems.push_back(Name(it->first, it->second) + " not reassembled: a fragment did not come within " +
                         std::to_string(timeoutNs_ / 1000000000) + " s");
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::vector<uint8_t>> Reassembler::Add(const Decoded& f, int64_t timeNs, uint64_t packet,
                                                     std::vector<std::string>& problems) {
  // Expiry runs before the lookup, so a late fragment, or a reused id, is not joined to stale
  // pieces.
  expire(timeNs, problems);
  Key k{};
  std::memcpy(k.src, f.src.bytes, 4);
  std::memcpy(k.dst, f.dst.bytes, 4);
  k.id = f.fragmentId;
  auto it = pending_.find(k);
  if (it == pending_.end()) {
    // When the table is full the newcomer is refused and the pending datagrams are kept.
    if (pending_.size() == kMaxPending) {
      Pending none;
      none.firstPacket = packet;
      problems.push_back(Name(k, none) + " not reassembled: fragments of " + std::to_string(kMaxPending) +
                         " other datagrams are pending");
      return std::nullopt;
    }
    it = pending_.emplace(k, Pending{}).first;
    it->second.firstPacket = packet;
    it->second.firstTimeNs = timeNs;
  }
  Pending& p = it->second;
  // The message is built before the erase because p refers to the erased entry. Later fragments of
  // the same datagram start a new entry.
  auto drop = [&](const std::string& why) {
    problems.push_back(Name(k, p) + " not reassembled: " + why + " (packet " + std::to_string(packet) + ")");
    pending_.erase(it);
    return std::nullopt;
  };
  const uint32_t begin = f.fragmentOffset;
  const uint32_t end = begin + static_cast<uint32_t>(f.payload.size());
  if (end > kMaxIpPayload) return drop("the datagram would be longer than 65535 bytes");
  if (f.moreFragments && f.payload.size() % 8 != 0) return drop("a fragment's length is not a multiple of 8");
  if (p.pieces.size() == kMaxFragments) return drop("more than " + std::to_string(kMaxFragments) + " fragments");
  if (!f.moreFragments) {
    if (p.total && *p.total != end) return drop("two last fragments");
    p.total = end;
  }
  for (const Piece& q : p.pieces) {
    const uint32_t qEnd = q.offset + static_cast<uint32_t>(q.bytes.size());
    // Ranges exclude their end: 0 to 16 and 16 to 32 touch without overlapping.
    if (begin < qEnd && q.offset < end) return drop("overlapping fragments");
  }
  if (p.total && (end > *p.total)) return drop("a fragment beyond the last one");
  // The last fragment may come after pieces that reach past its end, so the stored ones are
  // checked again.
  for (const Piece& q : p.pieces) {
    if (p.total && q.offset + q.bytes.size() > *p.total) return drop("a fragment beyond the last one");
  }
  p.pieces.push_back({begin, std::vector<uint8_t>(f.payload.begin(), f.payload.end())});
  p.have += f.payload.size();
  // No overlaps, so the pieces cover the datagram exactly when their bytes add up to it.
  if (!p.total || p.have != *p.total) return std::nullopt;
  std::vector<uint8_t> whole(*p.total);
  for (const Piece& q : p.pieces) std::copy(q.bytes.begin(), q.bytes.end(), whole.begin() + q.offset);
  pending_.erase(it);
  return whole;
}

void Reassembler::Finish(std::vector<std::string>& problems) {
  for (const auto& [k, p] : pending_) {
    problems.push_back(Name(k, p) + " not reassembled: the capture ends before the datagram's last piece");
  }
  pending_.clear();
}

}  // namespace brisklet::capture
