/*
 * Builds pcap records in memory and appends them to a file. The file header is written once on
 * creation; after that each datagram is laid out in full in a reused buffer, with its IP and UDP
 * headers, before it goes to stdio in one write. A payload that is too long is therefore refused
 * before the file is touched. Pcap fields are in host byte order, IP and UDP fields in network
 * order. Writing and flushing need the file still open, so closing comes last.
 */
#include "capture/pcap_writer.h"

#include <cerrno>
#include <cstring>

namespace brisklet::capture {

using common::Error;

namespace {

constexpr uint32_t kMagicNanos = 0xa1b23c4d;
constexpr uint32_t kLinkTypeRaw = 101;
// The largest record, an IPv6 header and a full UDP datagram, is 40 + 65535 = 65575 bytes, well
// below this.
constexpr uint32_t kSnapLength = 262144;
// IPv4's 16-bit total length includes its own 20-byte header; IPv6's payload length leaves its
// header out, hence the different limits.
constexpr size_t kMaxUdpOverIpv4 = 65535 - 20 - 8;
constexpr size_t kMaxUdpOverIpv6 = 65535 - 8;

// Record and file headers are in the writer's byte order (the magic tells readers which).
template <class T>
void Host(std::vector<uint8_t>& out, T v) {
  // Callers name T explicitly, because its size decides the width of the field in the file.
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(&out[at], &v, sizeof v);
}

void Be16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The ones' complement sum of `bytes` added to `sum`, not yet folded.
uint32_t Sum(uint32_t sum, const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{bytes[i]} << 8 | bytes[i + 1];
  // An odd last byte counts as the high half of a word padded with zero: 0x6f adds 0x6f00.
  if (n % 2) sum += uint32_t{bytes[n - 1]} << 8;
  return sum;
}

// Folding repeats because adding the carry can carry again: 0x1ffff becomes 0x10000, then 1, and
// the result is 0xfffe.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

std::vector<uint8_t> PcapFileHeader() {
  std::vector<uint8_t> h;
  Host<uint32_t>(h, kMagicNanos);
  Host<uint16_t>(h, 2);
  Host<uint16_t>(h, 4);
  Host<int32_t>(h, 0);   // time zone: UTC
  Host<uint32_t>(h, 0);  // accuracy
  Host<uint32_t>(h, kSnapLength);
  Host<uint32_t>(h, kLinkTypeRaw);
  return h;
}

bool AppendPcapRecord(std::vector<uint8_t>& out, const IpAddr& src, uint16_t srcPort, const IpAddr& dst,
                      uint16_t dstPort, int64_t timeNs, std::span<const uint8_t> payload) {
  const bool v6 = src.v6;
  if (payload.size() > (v6 ? kMaxUdpOverIpv6 : kMaxUdpOverIpv4)) return false;
  const size_t udpLength = payload.size() + 8;
  const size_t ipHeader = v6 ? 40 : 20;
  const size_t frame = ipHeader + udpLength;
  // The time fields are unsigned, so a time before 1970 is stored as 0.
  if (timeNs < 0) timeNs = 0;
  Host<uint32_t>(out, static_cast<uint32_t>(timeNs / 1000000000));
  Host<uint32_t>(out, static_cast<uint32_t>(timeNs % 1000000000));
  // Captured length and original length are equal, as nothing is cut off.
  Host<uint32_t>(out, static_cast<uint32_t>(frame));
  Host<uint32_t>(out, static_cast<uint32_t>(frame));
  // Positions are kept as indexes, since growing the vector may move its bytes.
  const size_t ipAt = out.size();
  // The destination takes the sender's family: a v4 sender reached the socket as v4.
  uint8_t dstBytes[16] = {};
  if (dst.v6 == v6) std::memcpy(dstBytes, dst.bytes, 16);
  if (v6) {
    out.insert(out.end(), {0x60, 0, 0, 0});
    Be16(out, static_cast<uint16_t>(udpLength));
    out.push_back(17);  // next header: UDP
    out.push_back(64);  // hop limit
    out.insert(out.end(), src.bytes, src.bytes + 16);
    out.insert(out.end(), dstBytes, dstBytes + 16);
  } else {
    out.insert(out.end(), {0x45, 0});
    Be16(out, static_cast<uint16_t>(frame));
    out.insert(out.end(), {0, 0, 0x40, 0, 64, 17, 0, 0});  // id 0, don't fragment, TTL 64, UDP
    out.insert(out.end(), src.bytes, src.bytes + 4);
    out.insert(out.end(), dstBytes, dstBytes + 4);
    // The checksum bytes, 10 and 11, must still be zero while the header is summed.
    uint16_t sum = Fold(Sum(0, &out[ipAt], 20));
    out[ipAt + 10] = static_cast<uint8_t>(sum >> 8);
    out[ipAt + 11] = static_cast<uint8_t>(sum);
  }
  const size_t udpAt = out.size();
  Be16(out, srcPort);
  Be16(out, dstPort);
  Be16(out, static_cast<uint16_t>(udpLength));
  Be16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  if (v6) {
    // The pseudo-header: both addresses, the UDP length and the next header.
    uint32_t sum = Sum(0, &out[ipAt + 8], 32);
    sum += static_cast<uint32_t>(udpLength) + 17;
    sum = Sum(sum, &out[udpAt], udpLength);
    uint16_t c = Fold(sum);
    // Zero would mean no checksum, so a computed zero is sent as 0xffff, its equal in ones'
    // complement.
    if (c == 0) c = 0xffff;
    out[udpAt + 6] = static_cast<uint8_t>(c >> 8);
    out[udpAt + 7] = static_cast<uint8_t>(c);
  }
  return true;
}

common::Result<std::unique_ptr<PcapWriter>> PcapWriter::Create(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error::New(path + ": " + std::strerror(errno));
  // The writer owns the file from here, so a failed header write below also closes it.
  std::unique_ptr<PcapWriter> w(new PcapWriter(f, path));
  std::vector<uint8_t> h = PcapFileHeader();
  if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return Error::New(path + ": " + std::strerror(errno));
  w->bytes_ = h.size();
  return w;
}

PcapWriter::~PcapWriter() {
  if (file_) std::fclose(file_);
}

PcapWriter::Outcome PcapWriter::Write(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort,
                                      int64_t timeNs, std::span<const uint8_t> payload) {
  record_.clear();
  if (!AppendPcapRecord(record_, src, srcPort, dst, dstPort, timeNs, payload)) return Outcome::kTooLong;
  if (std::fwrite(record_.data(), 1, record_.size(), file_) != record_.size()) return Outcome::kFailed;
  bytes_ += record_.size();
  return Outcome::kWritten;
}

Error PcapWriter::Flush() {
  if (std::fflush(file_) != 0) return Error::New(path_ + ": " + std::strerror(errno));
  return {};
}

Error PcapWriter::Close() {
  // Clearing file_ keeps the destructor from closing the file twice and makes a second Close
  // succeed without doing anything.
  FILE* f = std::exchange(file_, nullptr);
  if (f && std::fclose(f) != 0) return Error::New(path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace brisklet::capture
