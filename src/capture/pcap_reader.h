// PcapReader: the UDP datagrams of a capture file (pcap or pcapng, as tcpdump -w and Wireshark
// write them), read with libpcap, one at a time in the order captured.
//
// Each datagram comes with its sender (as the driver's socket would report it), the address and
// port it went to, its capture time and its payload; IPv4 fragments are put together
// (reassembly.h). Frames that are not UDP pass silently, as do those a Linux cooked capture
// marks as sent by the capturing host; UDP that cannot be taken whole (cut
// short by the capture's snap length, contradicting lengths, fragments that cannot be put
// together) is counted and noted, with its packet number. A file libpcap cannot read on (cut
// short, corrupt) ends in an error naming the file and the packet number.
//
// Not thread-safe; one reader per thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/frame_decode.h"
#include "capture/reassembly.h"
#include "common/error.h"
#include "driver/udp_addr.h"

typedef struct pcap pcap_t;

namespace brisklet::capture {

struct CapturedDatagram {
  uint64_t packet = 0;        // the packet's number in the file, from 1 (the last fragment's)
  driver::UdpAddr sender;     // 192.0.2.7:5000, [2001:db8::1]:5000
  IpAddr destination;
  uint16_t port = 0;          // the destination port
  int64_t timeNs = 0;         // capture time, nanoseconds since the Unix epoch
  std::vector<uint8_t> payload;
};

struct ReadOptions {
  std::optional<uint16_t> port;  // only datagrams to this destination port
  int64_t fragmentTimeoutNs = Reassembler::kDefaultTimeoutNs;
};

class PcapReader {
 public:
  // The most notes kept; the rest are only counted.
  static constexpr size_t kMaxNotes = 100;

  // Error "<path>: <why>" when the file cannot be opened or is neither pcap nor pcapng, or its
  // link type is not one we read.
  static common::Result<std::unique_ptr<PcapReader>> Open(const std::string& path, ReadOptions options = {});
  // The same over bytes in memory (which must outlive the reader); `name` stands for the path.
  static common::Result<std::unique_ptr<PcapReader>> OpenBytes(std::span<const uint8_t> bytes, std::string name,
                                                               ReadOptions options = {});
  ~PcapReader();
  PcapReader(const PcapReader&) = delete;
  PcapReader& operator=(const PcapReader&) = delete;

  // The next datagram; nullopt at the end of the file. Error "<path>: packet N: <why>".
  common::Result<std::optional<CapturedDatagram>> Next();

  uint64_t packets() const { return packets_; }           // packets read so far
  uint64_t skipped() const { return skipped_; }           // UDP datagrams given up
  // Frames a Linux cooked capture marks as sent by the capturing host: left out, so that a
  // capture of loopback with tcpdump -i any, which holds each datagram twice, replays it once.
  uint64_t outgoing() const { return outgoing_; }
  const std::vector<std::string>& notes() const { return notes_; }  // why, the first kMaxNotes
  // "pcap", "pcapng"; and the link type's name ("EN10MB", "LINUX_SLL2").
  const std::string& format() const { return format_; }
  const std::string& linkName() const { return linkName_; }

 private:
  PcapReader(pcap_t* pcap, std::string name, ReadOptions options);
  static common::Result<std::unique_ptr<PcapReader>> FromStream(FILE* f, std::string name, ReadOptions options);
  common::Error opened();
  void note(std::vector<std::string>& lines);
  std::optional<CapturedDatagram> take(const Decoded& d, int64_t timeNs);

  pcap_t* pcap_;
  std::string name_;
  ReadOptions options_;
  Link link_ = Link::kRaw;
  std::string format_, linkName_;
  uint64_t packets_ = 0;
  uint64_t skipped_ = 0;
  uint64_t outgoing_ = 0;
  bool ended_ = false;
  Reassembler fragments_;
  std::vector<std::string> notes_;
  std::vector<std::string> fresh_;  // problems of the packet in hand
};

// Every datagram of a capture file; notes (and how many were given up) into `notes` when given.
common::Result<std::vector<CapturedDatagram>> ReadCapture(const std::string& path, ReadOptions options = {},
                                                          std::vector<std::string>* notes = nullptr);

// The sender as the driver's socket reports it (UdpAddr::From over the address and port).
driver::UdpAddr SenderOf(const IpAddr& ip, uint16_t port);

}  // namespace brisklet::capture
