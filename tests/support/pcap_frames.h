// Capture files made byte by byte for tests: IPv4/IPv6 UDP packets (fragments too), wrapped in
// the link headers tcpdump writes, in classic pcap or pcapng files.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace brisklet::testsupport::pcapframes {

using Bytes = std::vector<uint8_t>;

inline void Be16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
template <class T>
void Le(Bytes& b, T v) {
  for (size_t i = 0; i < sizeof v; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

inline Bytes Addr(int family, const char* text) {
  Bytes b(family == AF_INET6 ? 16 : 4);
  inet_pton(family, text, b.data());
  return b;
}

inline Bytes Udp(uint16_t srcPort, uint16_t dstPort, const Bytes& payload) {
  Bytes b;
  Be16(b, srcPort);
  Be16(b, dstPort);
  Be16(b, static_cast<uint16_t>(payload.size() + 8));
  Be16(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// An IPv4 packet around `ipPayload`; offset in bytes (a multiple of 8).
inline Bytes Ipv4(const char* src, const char* dst, const Bytes& ipPayload, uint8_t protocol = 17, uint16_t id = 0,
                  uint16_t offset = 0, bool more = false) {
  Bytes b = {0x45, 0};
  Be16(b, static_cast<uint16_t>(20 + ipPayload.size()));
  Be16(b, id);
  Be16(b, static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
  b.insert(b.end(), {64, protocol, 0, 0});
  Bytes s = Addr(AF_INET, src), d = Addr(AF_INET, dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), ipPayload.begin(), ipPayload.end());
  return b;
}

// An IPv6 packet; `extensions` are (next header, 8-byte header body) pairs put before UDP.
inline Bytes Ipv6(const char* src, const char* dst, const Bytes& udp,
                  std::initializer_list<uint8_t> extensionTypes = {}) {
  Bytes ext;
  std::vector<uint8_t> types(extensionTypes);
  for (size_t i = 0; i < types.size(); ++i) {
    uint8_t next = i + 1 < types.size() ? types[i + 1] : 17;
    ext.insert(ext.end(), {next, 0, 1, 4, 0, 0, 0, 0});  // 8 bytes: a PadN option
  }
  Bytes b = {0x60, 0, 0, 0};
  Be16(b, static_cast<uint16_t>(ext.size() + udp.size()));
  b.push_back(types.empty() ? 17 : types[0]);
  b.push_back(64);
  Bytes s = Addr(AF_INET6, src), d = Addr(AF_INET6, dst);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  b.insert(b.end(), ext.begin(), ext.end());
  b.insert(b.end(), udp.begin(), udp.end());
  return b;
}

inline Bytes Ethernet(const Bytes& ip, bool vlan = false) {
  Bytes b = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  if (vlan) b.insert(b.end(), {0x81, 0x00, 0x00, 0x07});
  Be16(b, (ip[0] >> 4) == 6 ? 0x86dd : 0x0800);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

// What tcpdump -i any wrote before libpcap 1.10 (SLL) and since (SLL2).
inline Bytes Sll(const Bytes& ip) {
  Bytes b = {0, 0, 0x03, 0x04, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0};  // to us, ARPHRD_LOOPBACK, 6-byte address
  Be16(b, (ip[0] >> 4) == 6 ? 0x86dd : 0x0800);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}
inline Bytes Sll2(const Bytes& ip) {
  Bytes b;
  Be16(b, (ip[0] >> 4) == 6 ? 0x86dd : 0x0800);
  b.insert(b.end(), {0, 0, 0, 0, 0, 1, 3, 4, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0});
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}
// BSD loopback: the address family in the capturing host's byte order (DLT_NULL).
inline Bytes Null(const Bytes& ip) {
  Bytes b;
  Le<uint32_t>(b, (ip[0] >> 4) == 6 ? 30 : 2);
  b.insert(b.end(), ip.begin(), ip.end());
  return b;
}

struct Frame {
  Bytes bytes;
  int64_t timeNs = 0;
  uint32_t origLen = 0;  // 0: the frame's length
};

// A classic pcap file (microsecond time stamps, little-endian) with link type `linkType`.
inline std::string PcapFile(uint32_t linkType, const std::vector<Frame>& frames, uint32_t snapLen = 65535) {
  Bytes b;
  Le<uint32_t>(b, 0xa1b2c3d4);
  Le<uint16_t>(b, 2);
  Le<uint16_t>(b, 4);
  Le<uint32_t>(b, 0);
  Le<uint32_t>(b, 0);
  Le<uint32_t>(b, snapLen);
  Le<uint32_t>(b, linkType);
  for (const Frame& f : frames) {
    Le<uint32_t>(b, static_cast<uint32_t>(f.timeNs / 1000000000));
    Le<uint32_t>(b, static_cast<uint32_t>(f.timeNs % 1000000000 / 1000));
    Le<uint32_t>(b, static_cast<uint32_t>(f.bytes.size()));
    Le<uint32_t>(b, f.origLen ? f.origLen : static_cast<uint32_t>(f.bytes.size()));
    b.insert(b.end(), f.bytes.begin(), f.bytes.end());
  }
  return std::string(b.begin(), b.end());
}

// A pcapng file: a section header, one interface of `linkType` (nanosecond time stamps), one
// enhanced packet block per frame.
inline std::string PcapngFile(uint16_t linkType, const std::vector<Frame>& frames) {
  Bytes b;
  auto block = [&](uint32_t type, const Bytes& body) {
    uint32_t len = static_cast<uint32_t>(12 + body.size());
    Le<uint32_t>(b, type);
    Le<uint32_t>(b, len);
    b.insert(b.end(), body.begin(), body.end());
    Le<uint32_t>(b, len);
  };
  Bytes shb;
  Le<uint32_t>(shb, 0x1a2b3c4d);
  Le<uint16_t>(shb, 1);
  Le<uint16_t>(shb, 0);
  Le<uint64_t>(shb, ~uint64_t{0});
  block(0x0a0d0d0a, shb);
  Bytes idb;
  Le<uint16_t>(idb, linkType);
  Le<uint16_t>(idb, 0);
  Le<uint32_t>(idb, 0);
  Le<uint16_t>(idb, 9);  // if_tsresol: 10^-9
  Le<uint16_t>(idb, 1);
  idb.insert(idb.end(), {9, 0, 0, 0});
  Le<uint32_t>(idb, 0);  // end of options
  block(1, idb);
  for (const Frame& f : frames) {
    Bytes epb;
    Le<uint32_t>(epb, 0);
    uint64_t t = static_cast<uint64_t>(f.timeNs);
    Le<uint32_t>(epb, static_cast<uint32_t>(t >> 32));
    Le<uint32_t>(epb, static_cast<uint32_t>(t));
    Le<uint32_t>(epb, static_cast<uint32_t>(f.bytes.size()));
    Le<uint32_t>(epb, f.origLen ? f.origLen : static_cast<uint32_t>(f.bytes.size()));
    epb.insert(epb.end(), f.bytes.begin(), f.bytes.end());
    while (epb.size() % 4) epb.push_back(0);
    block(6, epb);
  }
  return std::string(b.begin(), b.end());
}

}  // namespace brisklet::testsupport::pcapframes
