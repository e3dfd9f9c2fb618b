/*
 * Reads a capture file through libpcap and yields the UDP datagrams in it, one for each call of
 * Next. Open and OpenBytes both end in FromStream, which hands out a reader only once its link
 * type is known to be readable. Next decodes each packet with DecodeFrame, collects IPv4 fragments
 * in fragments_ until a datagram is whole, and lets take filter by port and copy the data. Reasons
 * for skipped packets gather in fresh_ and move through note into a bounded list. ReadCapture runs
 * the whole sequence for one path.
 */
#include "capture/pcap_reader.h"

#include <cstdint>

#include <netinet/in.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>

namespace brisklet::capture {

using common::Error;
using common::Result;

// The address bytes are already in network order and are copied as they are; the port was decoded
// to host order and has to be turned back.
driver::UdpAddr SenderOf(const IpAddr& ip, uint16_t port) {
  if (ip.v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, ip.bytes, 16);
    return driver::UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.bytes, 4);
  return driver::UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// Takes ownership of pcap; the destructor closes it, and its stream with it.
PcapReader::PcapReader(pcap_t* pcap, std::string name, ReadOptions options)
    : pcap_(pcap), name_(std::move(name)), options_(options), fragments_(options.fragmentTimeoutNs) {}

PcapReader::~PcapReader() { pcap_close(pcap_); }

Error PcapReader::opened() {
  const int dlt = pcap_datalink(pcap_);
  const char* dltName = pcap_datalink_val_to_name(dlt);
  // Set before the link check so that the refusal can name the type; a number libpcap has no name
  // for shows as "DLT" and the number.
  linkName_ = dltName ? dltName : "DLT " + std::to_string(dlt);
  if (!LinkOfDlt(dlt, link_)) {
    return Error::New(name_ + ": link type " + linkName_ +
                      " is not read (Ethernet, raw IP, Linux cooked SLL/SLL2 and loopback are)");
  }
  return {};
}

// Owns f from the call on, whether it succeeds or fails.
Result<std::unique_ptr<PcapReader>> PcapReader::FromStream(FILE* f, std::string name, ReadOptions options) {
  // libpcap tells the two formats apart but reports pcapng as pcap 2.4: the first block's type
  // says which it is.
  uint8_t magic[4] = {};
  // This block type reads the same in either byte order, so one comparison is enough. A file
  // shorter than four bytes counts as pcap here and is left to libpcap to judge.
  const bool ng = std::fread(magic, 1, 4, f) == 4 && magic[0] == 0x0a && magic[1] == 0x0d && magic[2] == 0x0d &&
                  magic[3] == 0x0a;
  // libpcap must see the file from its first byte.
  std::rewind(f);
  char err[PCAP_ERRBUF_SIZE] = {};
  // Once libpcap takes the stream, pcap_close closes it; a refused one stays ours.
  pcap_t* p = pcap_fopen_offline_with_tstamp_precision(f, PCAP_TSTAMP_PRECISION_NANO, err);
  if (!p) {
    std::fclose(f);
    return Error::New(name + ": " + err);
  }
  // From here the reader owns the pcap handle, so the early return below closes it too. name is
  // moved away, which is why opened() builds its message from name_.
  std::unique_ptr<PcapReader> r(new PcapReader(p, std::move(name), options));
  r->format_ = ng ? "pcapng" : "pcap";
  if (Error e = r->opened()) return e;
  return r;
}

Result<std::unique_ptr<PcapReader>> PcapReader::Open(const std::string& path, ReadOptions options) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error::New(path + ": " + std::strerror(errno));
  return FromStream(f, path, options);
}

Result<std::unique_ptr<PcapReader>> PcapReader::OpenBytes(std::span<const uint8_t> bytes, std::string name,
                                                          ReadOptions options) {
  if (bytes.empty()) return Error::New(name + ": empty file");
  // The stream reads straight from the caller's bytes, so they must outlive the reader. Casting
  // const away is harmless because the mode only reads.
  FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb");
  if (!f) return Error::New(name + ": " + std::strerror(errno));
  return FromStream(f, std::move(name), options);
}

void PcapReader::note(std::vector<std::string>& lines) {
  for (std::string& l : lines) {
    // Counts every line, even those beyond kMaxNotes that are dropped, so that ReadCapture can
    // tell how many are missing from the list.
    ++skipped_;
    if (notes_.size() < kMaxNotes) notes_.push_back(std::move(l));
  }
  lines.clear();
}

std::optional<CapturedDatagram> PcapReader::take(const Decoded& d, int64_t timeNs) {
  if (options_.port && d.dstPort != *options_.port) return std::nullopt;
  CapturedDatagram c;
  c.packet = packets_;
  c.sender = SenderOf(d.src, d.srcPort);
  c.destination = d.dst;
  c.port = d.dstPort;
  c.timeNs = timeNs;
  // A copy is needed: the span points into libpcap's buffer, which the next read may overwrite, or
  // into a reassembled datagram local to Next.
  c.payload.assign(d.payload.begin(), d.payload.end());
  return c;
}

// An empty optional means the end. ended_ is also set on a read error, so the error is returned
// once and later calls report the end.
Result<std::optional<CapturedDatagram>> PcapReader::Next() {
  while (!ended_) {
    pcap_pkthdr* h = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(pcap_, &h, &data);
    if (rc == PCAP_ERROR_BREAK) {
      ended_ = true;
      fragments_.Finish(fresh_);
      note(fresh_);
      break;
    }
    // Counts every packet, UDP or not, and before the error check: a failure after three good
    // packets is reported as packet 4.
    ++packets_;
    if (rc != 1) {
      ended_ = true;
      return Error::New(name_ + ": packet " + std::to_string(packets_) + ": " + pcap_geterr(pcap_));
    }
    // libpcap has checked caplen against the record and the snap length; a frame that was
    // cut by the snap length shows in the IP lengths below.
    // Nanoseconds, as asked; a file's seconds are whatever it says, so a time beyond what 64 bits
    // of nanoseconds hold (year 2262) is held at the last one rather than wrapped around.
    int64_t timeNs = 0;
    if (__builtin_mul_overflow(int64_t{h->ts.tv_sec}, int64_t{1000000000}, &timeNs) ||
        __builtin_add_overflow(timeNs, int64_t{h->ts.tv_usec}, &timeNs)) {
      // The sign of the seconds tells which end of the range was passed.
      timeNs = h->ts.tv_sec < 0 ? INT64_MIN : INT64_MAX;
    }
    Decoded d = DecodeFrame(link_, std::span<const uint8_t>(data, h->caplen));
    switch (d.kind) {
      case Decoded::kNotUdp:
        continue;
      case Decoded::kOutgoing:
        ++outgoing_;
        continue;
      case Decoded::kMalformed:
        // Tells a frame cut by the capture apart from one whose own lengths are wrong.
        if (h->caplen < h->len) d.why += " (the capture kept " + std::to_string(h->caplen) + " of " +
                                         std::to_string(h->len) + " bytes: its snap length)";
        fresh_.push_back("packet " + std::to_string(packets_) + ": " + d.why);
        note(fresh_);
        continue;
      case Decoded::kUdp:
        // A datagram for another port is passed over without a note and does not count as skipped.
        if (auto c = take(d, timeNs)) return c;
        continue;
      case Decoded::kFragment: {
        auto whole = fragments_.Add(d, timeNs, packets_, fresh_);
        // Runs before the test for a whole datagram, because Add may leave lines in fresh_ either
        // way.
        note(fresh_);
        if (!whole) continue;
        // Only the joined payload has the complete UDP header and data, so ports and length are
        // checked here for the first time. The packet number and time passed on are those of the
        // fragment that completed it.
        Decoded u = DecodeUdp(d.src, d.dst, *whole);
        if (u.kind != Decoded::kUdp) {
          fresh_.push_back("packet " + std::to_string(packets_) + ": reassembled IPv4 datagram: " + u.why);
          note(fresh_);
          continue;
        }
        if (auto c = take(u, timeNs)) return c;
        continue;
      }
    }
  }
  return std::optional<CapturedDatagram>();
}

Result<std::vector<CapturedDatagram>> ReadCapture(const std::string& path, ReadOptions options,
                                                  std::vector<std::string>* notes) {
  auto r = PcapReader::Open(path, options);
  if (!r) return r.error();
  std::vector<CapturedDatagram> out;
  for (;;) {
    auto d = (*r)->Next();
    // A false d is a read error, and the datagrams read so far are dropped with it; a false *d is
    // the normal end.
    if (!d) return d.error();
    if (!*d) break;
    out.push_back(std::move(**d));
  }
  if (notes) {
    *notes = (*r)->notes();
    // Mentioned only when nothing was read, where it may explain the empty result.
    if (out.empty() && (*r)->outgoing() > 0) {
      notes->push_back(std::to_string((*r)->outgoing()) +
                       " frames the capturing host sent itself were left out (only what it received is read)");
    }
    // With 25 packets skipped and 20 lines kept, this adds "and 5 more not read".
    if ((*r)->skipped() > (*r)->notes().size()) {
      notes->push_back("and " + std::to_string((*r)->skipped() - (*r)->notes().size()) + " more not read");
    }
  }
  return out;
}

}  // namespace brisklet::capture
