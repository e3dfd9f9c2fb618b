// Capture files from anyone who ran tcpdump: the bytes as a whole pcap/pcapng file (libpcap's
// reading and ours of every frame in it), and the same bytes as one frame of each link type.
//
// Properties:
// - reading ends, in datagrams, notes or an error naming the file (and, past the header, the
//   packet);
// - every datagram's payload fits a UDP datagram, and its packet numbers only grow;
// - a frame decodes to UDP only with a payload inside the frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture/frame_decode.h"
#include "capture/pcap_reader.h"
#include "fuzz_support.h"

namespace brisklet {
namespace {

using capture::Decoded;
using capture::Link;

void ReadFile(std::span<const uint8_t> in) {
  auto r = capture::PcapReader::OpenBytes(in, "fuzz.pcap");
  if (!r) {
    FUZZ_CHECK(r.error().Text().rfind("fuzz.pcap: ", 0) == 0, "error '%s'", r.error().Text().c_str());
    return;
  }
  uint64_t last = 0;
  for (;;) {
    auto d = (*r)->Next();
    if (!d) {
      FUZZ_CHECK(d.error().Text().rfind("fuzz.pcap: packet ", 0) == 0, "error '%s'", d.error().Text().c_str());
      return;
    }
    if (!*d) break;
    FUZZ_CHECK((*d)->payload.size() <= 65535 - 8, "a payload of %zu bytes", (*d)->payload.size());
    FUZZ_CHECK((*d)->packet >= last && (*d)->packet <= (*r)->packets(), "packet %llu after %llu",
               static_cast<unsigned long long>((*d)->packet), static_cast<unsigned long long>(last));
    FUZZ_CHECK(!(*d)->sender.text.empty(), "no sender");
    last = (*d)->packet;
  }
  FUZZ_CHECK((*r)->notes().size() <= capture::PcapReader::kMaxNotes, "%zu notes", (*r)->notes().size());
}

void DecodeFrames(std::span<const uint8_t> in) {
  for (Link link : {Link::kEthernet, Link::kRaw, Link::kLinuxSll, Link::kLinuxSll2, Link::kNull, Link::kLoop}) {
    Decoded d = capture::DecodeFrame(link, in);
    if (d.kind == Decoded::kUdp || d.kind == Decoded::kFragment) {
      FUZZ_CHECK(d.payload.data() >= in.data() && d.payload.data() + d.payload.size() <= in.data() + in.size(),
                 "payload outside the frame");
    }
    if (d.kind == Decoded::kMalformed) FUZZ_CHECK(!d.why.empty(), "malformed without a reason");
  }
}

}  // namespace
}  // namespace brisklet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  brisklet::ReadFile(in);
  brisklet::DecodeFrames(in);
  return 0;
}
