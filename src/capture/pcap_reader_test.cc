// Capture files in the forms tcpdump and Wireshark write them, read down to their UDP datagrams;
// files our writer made, read back; and what a reader must not guess at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pcap/dlt.h>

#include <filesystem>

#include "capture/pcap_reader.h"
#include "capture/pcap_writer.h"
#include "support/pcap_frames.h"
#include "support/process.h"

namespace brisklet::capture {
namespace {

using namespace testsupport::pcapframes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The error stays empty when the file was read to its end. Datagrams and notes gathered before an
// error are kept beside it, so a test can check both.
struct Read {
  std::vector<CapturedDatagram> datagrams;
  std::vector<std::string> notes;
  std::string error;
  std::string format;  // "pcapng LINUX_SLL2"
};

// Opens the bytes and calls Next until it gives an error or nullopt. A file that fails to open
// comes back with only the error set, since there is no reader to ask for notes or format.
Read ReadBytes(const std::string& file, ReadOptions options = {}) {
  Read out;
  auto r = PcapReader::OpenBytes({reinterpret_cast<const uint8_t*>(file.data()), file.size()}, "test.pcap", options);
  if (!r) {
    out.error = r.error().Text();
    return out;
  }
  for (;;) {
    auto d = (*r)->Next();
    if (!d) {
      out.error = d.error().Text();
      break;
    }
    if (!*d) break;
    out.datagrams.push_back(std::move(**d));
  }
  // Notes are taken after the loop, not before: datagrams still lacking fragments are reported
  // only once the end of the capture is reached.
  out.notes = (*r)->notes();
  out.format = (*r)->format() + " " + (*r)->linkName();
  return out;
}

// One string per datagram, sender then payload, so that a single ElementsAre checks number, order,
// address and content together.
std::vector<std::string> Senders(const Read& r) {
  std::vector<std::string> s;
  for (const auto& d : r.datagrams) s.push_back(d.sender.text + " " + std::string(d.payload.begin(), d.payload.end()));
  return s;
}

TEST(PcapReader, ReadsEveryLinkTypeTcpdumpWrites) {
  const Bytes v4 = Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("v4")));
  const Bytes v6 = Ipv6("2001:db8::7", "2001:db8::1", Udp(5001, 47001, B("v6")));
  struct Case {
    const char* name;
    int dlt;
    Bytes (*wrap)(const Bytes&);
  } cases[] = {
      {"Ethernet", DLT_EN10MB, [](const Bytes& ip) { return Ethernet(ip); }},
      {"Ethernet with a VLAN tag", DLT_EN10MB, [](const Bytes& ip) { return Ethernet(ip, true); }},
      {"raw IP", 101, [](const Bytes& ip) { return ip; }},
      {"Linux cooked (SLL)", DLT_LINUX_SLL, Sll},
      {"Linux cooked v2 (SLL2)", DLT_LINUX_SLL2, Sll2},
      {"loopback (null)", DLT_NULL, Null},
  };
  for (const Case& c : cases) {
    for (bool ng : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ng ? " pcapng" : " pcap"));
      // The first time is a whole number of microseconds, so microsecond and nanosecond stamps
      // both hold it exactly.
      std::vector<Frame> frames = {{c.wrap(v4), 1700000000123456000}, {c.wrap(v6), 1700000001000000000}};
      // A frame of another protocol between them passes without a word.
      frames.insert(frames.begin() + 1, {c.wrap(Ipv4("192.0.2.7", "192.0.2.1", Udp(1, 2, B("tcp")), 6)), 0});
      // pcapng's link type numbers are LINKTYPE_ ones: DLT_RAW is written as 101 in both.
      Read r = ng ? ReadBytes(PcapngFile(static_cast<uint16_t>(c.dlt), frames)) : ReadBytes(PcapFile(c.dlt, frames));
      ASSERT_EQ(r.error, "");
      EXPECT_THAT(Senders(r), ElementsAre("192.0.2.7:5000 v4", "[2001:db8::7]:5001 v6"));
      ASSERT_EQ(r.datagrams.size(), 2u);
      EXPECT_EQ(r.datagrams[0].packet, 1u);
      EXPECT_EQ(r.datagrams[1].packet, 3u);
      EXPECT_EQ(r.datagrams[0].port, 47001);
      EXPECT_EQ(r.datagrams[0].timeNs, 1700000000123456000);
      EXPECT_TRUE(r.notes.empty());
      EXPECT_THAT(r.format, ::testing::StartsWith(ng ? "pcapng " : "pcap "));
    }
  }
  // With no frames at all, the format and link type have to come from the file's opening blocks.
  EXPECT_EQ(ReadBytes(PcapngFile(DLT_LINUX_SLL2, {})).format, "pcapng LINUX_SLL2");
}

TEST(PcapReader, CookedCapturesOfLoopbackGiveEachDatagramOnce) {
  // tcpdump -i any sees a datagram over loopback leave and arrive: the copy sent is left out.
  const Bytes ip = Ipv4("127.0.0.1", "127.0.0.1", Udp(5000, 47001, B("once")));
  Bytes sentSll = Sll(ip), sentSll2 = Sll2(ip);
  // The packet type is a big-endian 16-bit field at the start of an SLL header, so its low byte is
  // byte 1; in SLL2 it is the single byte 10. The value 4 means sent by the capturing host.
  sentSll[1] = 4;
  sentSll2[10] = 4;
  for (const auto& [dlt, sent, received] : {std::tuple(DLT_LINUX_SLL, sentSll, Sll(ip)),
                                            std::tuple(DLT_LINUX_SLL2, sentSll2, Sll2(ip))}) {
    // Both copies carry the same IP packet, so only the cooked header tells them apart. Had both
    // been kept, the sender would be listed twice.
    Read r = ReadBytes(PcapFile(dlt, {{sent}, {received}}));
    EXPECT_THAT(Senders(r), ElementsAre("127.0.0.1:5000 once")) << dlt;
  }
}

TEST(PcapReader, WalksIpv6ExtensionHeaders) {
  // Hop-by-hop options, then destination options, then UDP.
  Bytes ip = Ipv6("2001:db8::7", "2001:db8::1", Udp(5000, 47001, B("ext")), {0, 60});
  Read r = ReadBytes(PcapFile(101, {{ip}}));
  ASSERT_EQ(r.error, "");
  EXPECT_THAT(Senders(r), ElementsAre("[2001:db8::7]:5000 ext"));
}

TEST(PcapReader, FiltersByDestinationPort) {
  // The two datagrams differ in destination port and payload but share source port 5000, so a
  // filter on the wrong port field would not give this result.
  Read r = ReadBytes(PcapFile(101, {{Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("a")))},
                                    {Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 53, B("b")))}}),
                     ReadOptions{.port = 47001});
  EXPECT_THAT(Senders(r), ElementsAre("192.0.2.7:5000 a"));
}

// A UDP datagram in three IPv4 fragments, the middle one last.
std::vector<Frame> Fragmented(uint16_t id, const Bytes& payload, int64_t gapNs = 0) {
  Bytes whole = Udp(5000, 47001, payload);
  // The payload needs at least 24 bytes: with the 8-byte UDP header, the cuts at 16 and 32 then
  // lie inside the datagram. Both cuts are multiples of 8, as the IPv4 offset field counts in
  // units of 8 bytes; only the last fragment may have another length.
  Bytes a(whole.begin(), whole.begin() + 16), b(whole.begin() + 16, whole.begin() + 32), c(whole.begin() + 32, whole.end());
  // Frames arrive as offsets 0, 32, 16, at 1, 2 and 3 ns. A gapNs above zero delays just the
  // middle piece, which completes the datagram.
  return {{Ipv4("192.0.2.7", "192.0.2.1", a, 17, id, 0, true), 1},
          {Ipv4("192.0.2.7", "192.0.2.1", c, 17, id, 32, false), 2},
          {Ipv4("192.0.2.7", "192.0.2.1", b, 17, id, 16, true), 3 + gapNs}};
}

TEST(PcapReader, ReassemblesFragmentedIpv4) {
  const Bytes payload = B("a datagram longer than one fragment of sixteen bytes");
  // The 52-byte payload and its UDP header make 60 bytes, split into 16, 16 and 28. The final
  // piece arrives second, so the total is known before all bytes are there.
  Read r = ReadBytes(PcapFile(101, Fragmented(0x1234, payload)));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(r.datagrams[0].payload, payload);
  EXPECT_EQ(r.datagrams[0].sender.text, "192.0.2.7:5000");
  EXPECT_EQ(r.datagrams[0].packet, 3u);
  EXPECT_TRUE(r.notes.empty());
}

TEST(PcapReader, ReportsFragmentsItCannotPutTogether) {
  const Bytes payload = B("a datagram longer than one fragment of sixteen bytes");
  std::vector<Frame> lost = Fragmented(1, payload);
  // Removes the middle piece, which is last in the list. The final fragment remains, so the length
  // is known to be 60, but only 44 bytes ever arrive.
  lost.pop_back();
  std::vector<Frame> overlap = Fragmented(2, payload);
  // The copy is made before the change, so an intact first fragment follows as packet 4. The
  // altered one covers bytes 8 to 24 and collides with the middle piece, 16 to 32, at packet 3.
  // Packet 4 then starts a new entry of its own.
  overlap.push_back(overlap[0]);
  overlap[0].bytes[7] = 1;  // offset 8: into the first fragment's bytes
  // The middle piece comes 31 s after the first, past the 30 s limit. The older pieces are given
  // up before it is looked at, so it cannot complete them.
  std::vector<Frame> late = Fragmented(3, payload, Reassembler::kDefaultTimeoutNs + 1000000000);
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    const char* note;
  } cases[] = {
      {"a fragment lost", lost, "packet 1: IPv4 fragments (id 0x0001, 192.0.2.7 to 192.0.2.1) not reassembled: the "
                                "capture ends before the datagram's last piece"},
      {"overlapping", overlap, "not reassembled: overlapping fragments"},
      {"too late", late, "not reassembled: a fragment did not come within 30 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = ReadBytes(PcapFile(101, c.frames));
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.datagrams.empty());
    // Only the first note is compared: in the last two cases the fragment left over starts another
    // incomplete datagram, which adds a note at the end of the capture.
    ASSERT_FALSE(r.notes.empty());
    EXPECT_THAT(r.notes[0], HasSubstr(c.note));
  }
}

TEST(PcapReader, NotesDatagramsTheSnapLengthCut) {
  // The packet is 20 + 8 + 100 = 128 bytes long and 60 of them are kept. The frame's third field
  // gives the length before the cut, which is how the reader can tell.
  Bytes ip = Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, Bytes(100, 'x')));
  Bytes cut(ip.begin(), ip.begin() + 60);
  Read r = ReadBytes(PcapFile(101, {{cut, 0, static_cast<uint32_t>(ip.size())},
                                    {Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("ok")))}},
                              60));
  EXPECT_EQ(r.error, "");
  EXPECT_THAT(Senders(r), ElementsAre("192.0.2.7:5000 ok"));
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0],
            "packet 1: IPv4 packet of 128 bytes, only 60 captured (the capture kept 60 of 128 bytes: its snap length)");
}

TEST(PcapReader, TruncatedOrCorruptFilesEndInAnErrorNamingThePacket) {
  const std::string file = PcapFile(101, {{Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("one")))},
                                          {Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("two")))}});
  const std::string ng = PcapngFile(101, {{Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("one")))},
                                          {Ipv4("192.0.2.7", "192.0.2.1", Udp(5000, 47001, B("two")))}});
  // The second record cut in its header, and in its data.
  for (size_t cut : {file.size() - 35, file.size() - 3}) {
    Read r = ReadBytes(file.substr(0, cut));
    EXPECT_THAT(r.error, HasSubstr("test.pcap: packet 2: truncated")) << cut;
    EXPECT_EQ(r.datagrams.size(), 1u);
  }
  // A pcapng block ends with its length repeated in four bytes, so losing five leaves the last
  // block incomplete.
  Read r = ReadBytes(ng.substr(0, ng.size() - 5));
  EXPECT_THAT(r.error, HasSubstr("test.pcap: packet 2: "));
  // These three fail while opening, so the error names no packet. Ten bytes hold the magic but not
  // the full 24-byte file header.
  EXPECT_THAT(ReadBytes(file.substr(0, 10)).error, HasSubstr("test.pcap: truncated dump file"));
  EXPECT_THAT(ReadBytes("not a capture at all, just text").error, HasSubstr("test.pcap: unknown file format"));
  EXPECT_EQ(ReadBytes(PcapFile(DLT_IEEE802_11, {})).error,
            "test.pcap: link type IEEE802_11 is not read (Ethernet, raw IP, Linux cooked SLL/SLL2 and loopback are)");
}

TEST(PcapWriter, WhatItWritesReadsBackWithSendersTimesAndPayloads) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/out.pcap";
  auto w = PcapWriter::Create(path);
  ASSERT_TRUE(w) << w.error().Text();
  // The destination is an IPv4 address for both records; the writer puts :: in its place when the
  // sender is IPv6.
  IpAddr v4, v6, any;
  inet_pton(AF_INET, "192.0.2.7", v4.bytes);
  v6.v6 = true;
  inet_pton(AF_INET6, "2001:db8::7", v6.bytes);
  EXPECT_EQ((*w)->Write(v4, 5000, any, 47001, 1700000000123456789, B("first")), PcapWriter::Outcome::kWritten);
  EXPECT_EQ((*w)->Write(v6, 5001, any, 47001, 1700000000223456789, B("second")), PcapWriter::Outcome::kWritten);
  // One byte more than the 65507 that fit over IPv4. The refused datagram must leave no trace, so
  // two are read back below.
  EXPECT_EQ((*w)->Write(v4, 5000, any, 47001, 0, Bytes(65508, 0)), PcapWriter::Outcome::kTooLong);
  // Close comes before reading because stdio may still hold records in its buffer. The returned
  // Error is true when something failed.
  ASSERT_FALSE((*w)->Close());
  std::vector<std::string> notes;
  auto r = ReadCapture(path, {}, &notes);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].sender.text, "192.0.2.7:5000");
  EXPECT_EQ((*r)[1].sender.text, "[2001:db8::7]:5001");
  EXPECT_EQ((*r)[1].timeNs, 1700000000223456789);
  EXPECT_EQ((*r)[1].port, 47001);
  EXPECT_EQ((*r)[0].payload, B("first"));
  EXPECT_TRUE(notes.empty());

  // tcpdump decodes the same: UDP to the receiving port, checksums right.
  if (!std::filesystem::exists("/usr/bin/tcpdump") && !std::filesystem::exists("/usr/sbin/tcpdump")) {
    // Skipping returns from the test here, after the checks that need no outside tool have run.
    GTEST_SKIP() << "tcpdump is not installed";
  }
  testsupport::Process::Options o;
  o.argv = {std::filesystem::exists("/usr/bin/tcpdump") ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump", "-n", "-vv", "-r",
            path};
  auto dump = testsupport::Run(o);
  ASSERT_EQ(dump.status, 0) << dump.err;
  // An IPv4 UDP checksum of zero means none was computed, which tcpdump prints as no cksum; over
  // IPv6 the sum must be present and right.
  EXPECT_THAT(dump.out, HasSubstr("192.0.2.7.5000 > 0.0.0.0.47001: [no cksum] UDP, length 5"));
  EXPECT_THAT(dump.out, HasSubstr("2001:db8::7.5001 > ::.47001: [udp sum ok] UDP, length 6"));
  // tcpdump marks a wrong checksum with the word bad, so this covers the IPv4 header checksum too.
  EXPECT_THAT(dump.out, Not(HasSubstr("bad")));
}

}  // namespace
}  // namespace brisklet::capture
