// PcapWriter: datagrams into a classic pcap file that tcpdump -r and Wireshark decode as UDP.
//
// The file's link type is LINKTYPE_RAW: each record is an IPv4 or IPv6 header and a UDP header
// made up for the datagram, then its payload. The receive side knows the sender, the port and the
// bytes, not the frame they came in: raw IP states exactly that, where an Ethernet header would
// need invented MAC addresses. The destination address is the unspecified one (0.0.0.0, ::): the
// socket listens on every local address. Time stamps are in nanoseconds (the pcap magic
// a1b23c4d). IPv4 datagrams get a header checksum, IPv6 ones (where UDP requires it) a UDP
// checksum, so that neither tool flags them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/frame_decode.h"
#include "common/error.h"

namespace brisklet::capture {

// The file header: magic, version 2.4, snap length, LINKTYPE_RAW.
std::vector<uint8_t> PcapFileHeader();
// One record (record header, IP and UDP headers, payload) appended to `out`. False, with nothing
// appended, for a payload no IP packet can carry (beyond 65507 bytes over IPv4, 65527 over IPv6).
bool AppendPcapRecord(std::vector<uint8_t>& out, const IpAddr& src, uint16_t srcPort, const IpAddr& dst,
                      uint16_t dstPort, int64_t timeNs, std::span<const uint8_t> payload);

class PcapWriter {
 public:
  // Creates (or truncates) `path` and writes the file header. Error "<path>: <reason>".
  static common::Result<std::unique_ptr<PcapWriter>> Create(const std::string& path);
  ~PcapWriter();  // closes; a failure then is lost: Close() first to see it
  PcapWriter(const PcapWriter&) = delete;
  PcapWriter& operator=(const PcapWriter&) = delete;

  // kFailed when the file cannot take it (errno says why); a payload too long for IP is refused
  // with kTooLong and the file stays as it was.
  enum class Outcome { kWritten, kTooLong, kFailed };
  Outcome Write(const IpAddr& src, uint16_t srcPort, const IpAddr& dst, uint16_t dstPort, int64_t timeNs,
                std::span<const uint8_t> payload);
  common::Error Flush();
  common::Error Close();

  uint64_t bytes() const { return bytes_; }  // the file's length so far
  const std::string& path() const { return path_; }

 private:
  PcapWriter(FILE* f, std::string path) : file_(f), path_(std::move(path)) {}
  FILE* file_;
  std::string path_;
  uint64_t bytes_ = 0;
  std::vector<uint8_t> record_;  // reused for every record
};

}  // namespace brisklet::capture
