/*
 * Peels a captured frame one layer at a time until a UDP datagram, or the reason there is none, is
 * left. DecodeFrame strips the link header and passes the rest to DecodeEtherType, DecodeIp,
 * DecodeFamily or straight to an IP decoder; DecodeIpv4 and DecodeIpv6 then end in DecodeUdp. Each
 * step checks its own lengths and hands on a subspan, so nothing is copied and the resulting
 * payload points into the caller's bytes, valid only as long as they are. No state is kept between
 * frames, so IPv4 fragments are returned as they are for the caller to join.
 */
#include "capture/frame_decode.h"

#include <pcap/dlt.h>

#include <cstring>
#include <string>

namespace brisklet::capture {

namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86dd;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint16_t kEtherQinQ = 0x88a8;
constexpr uint8_t kProtoUdp = 17;
// The most VLAN tags and IPv6 extension headers walked before a frame counts as malformed: real
// traffic has one or two; a loop of them is a crafted file.
constexpr int kMaxVlanTags = 4;
// The refusal text in DecodeIpv6 spells out this 8, so the two change together.
constexpr int kMaxExtensionHeaders = 8;

// Reads byte by byte, so p needs no alignment, but the caller must have checked that two bytes are
// there. The bytes 08 00 give 0x0800 on any host.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

Decoded Malformed(std::string why) {
  Decoded d;
  d.kind = Decoded::kMalformed;
  d.why = std::move(why);
  return d;
}

// Relies on kNotUdp being the default kind of Decoded.
Decoded NotUdp() { return Decoded{}; }

// The packet type of a cooked header (PACKET_OUTGOING of linux/if_packet.h).
constexpr uint16_t kPacketOutgoing = 4;

Decoded Outgoing() {
  Decoded d;
  d.kind = Decoded::kOutgoing;
  return d;
}

Decoded DecodeIpv4(std::span<const uint8_t> p) {
  if (p.size() < 20) return Malformed("IPv4 header cut short (" + std::to_string(p.size()) + " bytes)");
  // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20, a header without
  // options.
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  const size_t total = Be16(&p[2]);
  if (ihl < 20) return Malformed("IPv4 header length " + std::to_string(ihl));
  // Together with the checks around it this gives 20 <= ihl <= total <= p.size(), which the
  // subspan below needs: total - ihl would wrap around otherwise.
  if (total < ihl) return Malformed("IPv4 total length " + std::to_string(total) + " below its header");
  if (total > p.size()) {
    return Malformed("IPv4 packet of " + std::to_string(total) + " bytes, only " + std::to_string(p.size()) +
                     " captured");
  }
  Decoded d;
  d.src.v6 = d.dst.v6 = false;
  std::memcpy(d.src.bytes, &p[12], 4);
  std::memcpy(d.dst.bytes, &p[16], 4);
  d.protocol = p[9];
  const uint16_t flags = Be16(&p[6]);
  d.moreFragments = (flags & 0x2000) != 0;
  // The offset field counts 8-byte units: 185 stands for byte 1480.
  d.fragmentOffset = uint32_t{flags & 0x1fffu} * 8;
  // Cut at the total length, not at the end of the capture, so link padding is left out: a 28-byte
  // packet in 46 captured bytes with a 20-byte header leaves 8 bytes.
  std::span<const uint8_t> payload = p.subspan(ihl, total - ihl);
  // A fragment can't go to DecodeUdp: a later one has no UDP header, and the first one's UDP
  // length exceeds what it carries. Fragments of other protocols are dropped here, so they never
  // reach reassembly.
  if (d.moreFragments || d.fragmentOffset != 0) {
    if (d.protocol != kProtoUdp) return NotUdp();
    d.kind = Decoded::kFragment;
    d.fragmentId = Be16(&p[4]);
    d.payload = payload;
    return d;
  }
  if (d.protocol != kProtoUdp) return NotUdp();
  return DecodeUdp(d.src, d.dst, payload);
}

Decoded DecodeIpv6(std::span<const uint8_t> p) {
  if (p.size() < 40) return Malformed("IPv6 header cut short (" + std::to_string(p.size()) + " bytes)");
  const size_t length = Be16(&p[4]);
  if (length == 0) return Malformed("IPv6 jumbogram (payload length 0)");
  // The length field leaves out the fixed 40-byte header, unlike the IPv4 total length.
  if (40 + length > p.size()) {
    return Malformed("IPv6 packet of " + std::to_string(40 + length) + " bytes, only " + std::to_string(p.size()) +
                     " captured");
  }
  IpAddr src, dst;
  src.v6 = dst.v6 = true;
  std::memcpy(src.bytes, &p[8], 16);
  std::memcpy(dst.bytes, &p[24], 16);
  uint8_t next = p[6];
  std::span<const uint8_t> rest = p.subspan(40, length);
  // The loop has no bound of its own; it ends because each turn either returns or cuts at least 8
  // bytes off rest.
  for (int i = 0;; ++i) {
    switch (next) {
      case kProtoUdp:
        return DecodeUdp(src, dst, rest);
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 51: { // authentication header: its length counts 4-byte words
        if (i == kMaxExtensionHeaders) return Malformed("more than 8 IPv6 extension headers");
        if (rest.size() < 8) return Malformed("IPv6 extension header cut short");
        // The authentication header counts 4-byte words less two, the others 8-byte units less
        // one: a length byte of 4 means 24 bytes for the first and 40 for the others.
        size_t len = next == 51 ? (size_t{rest[1]} + 2) * 4 : (size_t{rest[1]} + 1) * 8;
        if (len > rest.size()) return Malformed("IPv6 extension header longer than the packet");
        next = rest[0];
        rest = rest.subspan(len);
        break;
      }
      case 44:  // fragment
        if (rest.size() < 8) return Malformed("IPv6 fragment header cut short");
        // Looks only at the header directly behind this one, so a fragment header followed by
        // another extension header also counts as not UDP.
        if (rest[0] != kProtoUdp) return NotUdp();
        // The first fragment of a UDP datagram with more to come, or a later one: only whole
        // datagrams are replayed, and IPv6 senders rarely fragment (the path MTU is theirs to find).
        if ((Be16(&rest[2]) & 0xfff9u) != 0) return Malformed("IPv6 fragment (not reassembled)");
        // The mask 0xfff9 covers the offset and the more-fragments bit and ignores the two
        // reserved bits between them.
        next = rest[0];  // an atomic fragment: the whole datagram follows
        rest = rest.subspan(8);
        break;
      default:
        return NotUdp();  // TCP, ICMPv6, ESP (encrypted), no next header
    }
  }
}

Decoded DecodeIp(std::span<const uint8_t> p) {
  if (p.empty()) return Malformed("no IP header");
  // Raw IP has no type field in front, so the version in the top four bits decides.
  switch (p[0] >> 4) {
    case 4: return DecodeIpv4(p);
    case 6: return DecodeIpv6(p);
    default: return NotUdp();
  }
}

Decoded DecodeEtherType(uint16_t type, std::span<const uint8_t> p) {
  switch (type) {
    case kEtherIpv4: return DecodeIpv4(p);
    case kEtherIpv6: return DecodeIpv6(p);
    default: return NotUdp();
  }
}

// The address families the capturing host wrote into a null/loopback header: IPv4 is 2
// everywhere, IPv6 is 10 (Linux), 24 (NetBSD, OpenBSD), 28 (FreeBSD), 30 (macOS).
Decoded DecodeFamily(uint32_t family, std::span<const uint8_t> p) {
  switch (family) {
    case 2: return DecodeIpv4(p);
    case 10: case 24: case 28: case 30: return DecodeIpv6(p);
    default: return NotUdp();
  }
}

}  // namespace

// Leaves link untouched when it returns false.
bool LinkOfDlt(int dlt, Link& link) {
  switch (dlt) {
    case DLT_EN10MB: link = Link::kEthernet; return true;
    case DLT_RAW: link = Link::kRaw; return true;
    case DLT_LINUX_SLL: link = Link::kLinuxSll; return true;
    case DLT_LINUX_SLL2: link = Link::kLinuxSll2; return true;
    case DLT_NULL: link = Link::kNull; return true;
    case DLT_LOOP: link = Link::kLoop; return true;
    case DLT_IPV4: link = Link::kIpv4; return true;
    case DLT_IPV6: link = Link::kIpv6; return true;
    default: return false;
  }
}

Decoded DecodeUdp(const IpAddr& src, const IpAddr& dst, std::span<const uint8_t> p) {
  if (p.size() < 8) return Malformed("UDP header cut short (" + std::to_string(p.size()) + " bytes)");
  const size_t length = Be16(&p[4]);
  // The UDP length includes its 8-byte header. It may be shorter than the IP payload, and the
  // surplus is dropped: length 20 in 30 bytes gives 12 bytes of data.
  if (length < 8 || length > p.size()) {
    return Malformed("UDP length " + std::to_string(length) + " in an IP payload of " + std::to_string(p.size()) +
                     " bytes");
  }
  Decoded d;
  d.kind = Decoded::kUdp;
  d.src = src;
  d.dst = dst;
  d.srcPort = Be16(&p[0]);
  d.dstPort = Be16(&p[2]);
  d.protocol = kProtoUdp;
  d.payload = p.subspan(8, length - 8);
  return d;
}

Decoded DecodeFrame(Link link, std::span<const uint8_t> f) {
  switch (link) {
    case Link::kRaw:
      return DecodeIp(f);
    case Link::kIpv4:
      return DecodeIpv4(f);
    case Link::kIpv6:
      return DecodeIpv6(f);
    case Link::kEthernet: {
      if (f.size() < 14) return Malformed("Ethernet header cut short");
      uint16_t type = Be16(&f[12]);
      size_t at = 14;
      // A tag is two bytes of control data and then the next type. With one tag, 0x8100 stands at
      // byte 12, the real type at 16 and the IP header at 18. Four tags pass, a fifth is refused.
      for (int tags = 0; type == kEtherVlan || type == kEtherQinQ; ++tags) {
        if (tags == kMaxVlanTags || f.size() < at + 4) return Malformed("VLAN tags cut short or too many");
        type = Be16(&f[at + 2]);
        at += 4;
      }
      return DecodeEtherType(type, f.subspan(at));
    }
    case Link::kLinuxSll:
      if (f.size() < 16) return Malformed("Linux cooked header cut short");
      // Checked before the IP layer, so a sent frame counts as outgoing whatever it carries.
      // Version 1 keeps the packet type in its first two bytes, version 2 in the single byte 10.
      if (Be16(&f[0]) == kPacketOutgoing) return Outgoing();
      return DecodeEtherType(Be16(&f[14]), f.subspan(16));
    case Link::kLinuxSll2:
      if (f.size() < 20) return Malformed("Linux cooked v2 header cut short");
      if (f[10] == kPacketOutgoing) return Outgoing();
      return DecodeEtherType(Be16(&f[0]), f.subspan(20));
    case Link::kNull: {
      if (f.size() < 4) return Malformed("loopback header cut short");
      // In the byte order of the host that captured; the family is small either way.
      uint32_t family;
      std::memcpy(&family, f.data(), 4);
      // A family of 2 from a host of the other byte order reads as 0x02000000, which is above
      // 0xffff and swaps back to 2.
      if (family > 0xffff) family = __builtin_bswap32(family);
      return DecodeFamily(family, f.subspan(4));
    }
    case Link::kLoop:
      if (f.size() < 4) return Malformed("loopback header cut short");
      // Unlike the null header, this one is always in network byte order.
      return DecodeFamily(Be32(f.data()), f.subspan(4));
  }
  return NotUdp();
}

}  // namespace brisklet::capture
