// Decoding one captured frame down to its UDP datagram: the link layer (Ethernet with VLAN tags,
// raw IP, Linux cooked SLL and SLL2, BSD loopback/null), IPv4 or IPv6 (over the usual extension
// headers) and UDP. Pure functions over bytes: every length is checked against what was captured,
// and what is not a whole UDP datagram says why instead of being guessed at.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace brisklet::capture {

// The link types a capture file may declare (libpcap's DLT_ numbers, as pcap_datalink gives them).
enum class Link { kEthernet, kRaw, kLinuxSll, kLinuxSll2, kNull, kLoop, kIpv4, kIpv6 };

// The link of a DLT_ number; false for one we do not read.
bool LinkOfDlt(int dlt, Link& link);

// An IPv4 or IPv6 address as it travelled (network byte order), with the family.
struct IpAddr {
  bool v6 = false;
  uint8_t bytes[16] = {};
};

// What one frame holds.
struct Decoded {
  enum Kind {
    kUdp,        // a whole UDP datagram: payload spans its data
    kFragment,   // an IPv4 fragment: fragment* say which; payload is the fragment's IP payload
    kNotUdp,     // another protocol (ARP, TCP, ICMP, ...): skipped without a word
    kOutgoing,   // Linux cooked: a frame the capturing host sent (on loopback, each shows twice)
    kMalformed,  // lengths that contradict each other or the capture; why says how
  } kind = kNotUdp;
  std::string why;
  IpAddr src, dst;
  uint16_t srcPort = 0, dstPort = 0;
  std::span<const uint8_t> payload;
  // IPv4 fragments.
  uint16_t fragmentId = 0;
  uint32_t fragmentOffset = 0;  // in bytes
  bool moreFragments = false;
  uint8_t protocol = 0;
};

Decoded DecodeFrame(Link link, std::span<const uint8_t> frame);

// The UDP header and data of a reassembled IPv4 payload (protocol 17): ports and payload, or
// kMalformed.
Decoded DecodeUdp(const IpAddr& src, const IpAddr& dst, std::span<const uint8_t> ipPayload);

}  // namespace brisklet::capture
