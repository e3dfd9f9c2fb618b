// Captures of what the servers receive: written as pcap that our reader and tcpdump read back,
// filtered by sender, rotated and pruned, with what the queue had no room for counted.
#include "capture/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/pcap_reader.h"
#include "support/process.h"

namespace brisklet::capture {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

driver::UdpAddr Addr(const std::string& ip, uint16_t port) {
  driver::UdpAddr a;
  a.ip = ip;
  a.port = port;
  // An IPv6 address gets brackets, as in "[2001:db8::7]:5000"; ReadAll's output is compared with
  // this same form.
  a.text = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
  return a;
}

// The span borrows the string. A temporary passed in lives until the end of the full expression,
// which covers the OnDatagram call it is used in.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every datagram of the capture files, in file order, as "sender port payload".
std::vector<std::string> ReadAll(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto r = ReadCapture(f);
    // A read error becomes the sole element, so a failed comparison prints its text.
    if (!r) return {r.error().Text()};
    for (const auto& d : *r) {
      out.push_back(d.sender.text + " " + std::to_string(d.port) + " " + std::string(d.payload.begin(), d.payload.end()));
    }
  }
  return out;
}

TEST(Recorder, WritesWhatTheSenderSentForTheToolsToRead) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  Recorder rec({.folder = dir.path() + "/captures"}, registry);
  rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes("before"));  // no capture yet
  // An Error tests true when something failed, so ASSERT_FALSE means that the capture started.
  ASSERT_FALSE(rec.Start({.duration = std::chrono::seconds(60), .sender = "192.0.2.7"}));
  rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes("one"));
  rec.OnDatagram(47001, Addr("192.0.2.8", 5000), Bytes("another sender"));
  rec.OnDatagram(47002, Addr("192.0.2.7", 5001), Bytes("two"));
  // Stop joins the writer after its last drain, so both matching datagrams are in the file without
  // any waiting here.
  CaptureStatus s = rec.Stop();
  rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes("after"));
  EXPECT_FALSE(s.capturing);
  EXPECT_EQ(s.datagrams, 2u);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_THAT(ReadAll(s.files), ElementsAre("192.0.2.7:5000 47001 one", "192.0.2.7:5001 47002 two"));
  EXPECT_EQ(registry.GetCounter("brisklet_capture_datagrams_total", "").Value(), 2u);

  // An IPv6 sender, filtered with its port.
  ASSERT_FALSE(rec.Start({.duration = std::chrono::seconds(60), .sender = "[2001:db8::7]:5000"}));
  // The second capture reuses the recorder and its ring; the single expected line also shows that
  // nothing of the first one is left over.
  rec.OnDatagram(47001, Addr("2001:db8::7", 5000), Bytes("v6"));
  rec.OnDatagram(47001, Addr("2001:db8::7", 5001), Bytes("other port"));
  s = rec.Stop();
  EXPECT_THAT(ReadAll(s.files), ElementsAre("[2001:db8::7]:5000 47001 v6"));

  // The skip comes after the other checks, so a machine without tcpdump still runs them.
  if (!std::filesystem::exists("/usr/bin/tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  testsupport::Process::Options o;
  o.argv = {"/usr/bin/tcpdump", "-n", "-r", s.files[0]};
  auto dump = testsupport::Run(o);
  EXPECT_EQ(dump.status, 0) << dump.err;
  // The destination prints as "::" because the recorder writes an all-zero address there; length 2
  // is the payload "v6".
  EXPECT_THAT(dump.out, HasSubstr("IP6 2001:db8::7.5000 > ::.47001: UDP, length 2"));
}

TEST(Recorder, EndsWhenItsTimeIsUp) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  Recorder rec({.folder = dir.path()}, registry);
  ASSERT_FALSE(rec.Start({.duration = std::chrono::seconds(1), .sender = ""}));
  rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes("in time"));
  // Waits at most 200 x 50 ms = 10 s for a capture of 1 s, and does not call Stop, so that the
  // deadline is what ends it.
  for (int i = 0; i < 200 && rec.Status().capturing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  CaptureStatus s = rec.Status();
  ASSERT_FALSE(s.capturing);
  EXPECT_THAT(ReadAll(s.files), ElementsAre("192.0.2.7:5000 47001 in time"));
}

TEST(Recorder, RotatesFilesAndKeepsTheNewest) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  // Each file takes the header (24 bytes) and one datagram record (16 + 28 + payload) before it
  // is full.
  Recorder rec({.folder = dir.path(), .fileBytes = 60, .files = 3}, registry);
  // "datagram 0" has 10 bytes, so a file reaches 24 + 16 + 28 + 10 = 78 bytes, over the limit of
  // 60, while the header alone stays under it. Eight datagrams thus open nine files, of which
  // three remain: those of datagrams 6 and 7 and an empty one.
  ASSERT_FALSE(rec.Start({.duration = std::chrono::seconds(60), .sender = ""}));
  for (int i = 0; i < 8; ++i) {
    rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes("datagram " + std::to_string(i)));
    // One at a time, so that each lands in a file of its own.
    for (int j = 0; j < 200 && rec.Status().datagrams < static_cast<uint64_t>(i + 1); ++j) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  CaptureStatus s = rec.Stop();
  EXPECT_EQ(s.datagrams, 8u);
  size_t inFolder = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) inFolder += e.is_regular_file();
  EXPECT_EQ(inFolder, 3u);
  ASSERT_EQ(s.files.size(), 3u);
  // The last file was opened after the eighth datagram filled the one before: it stays empty.
  EXPECT_THAT(ReadAll(s.files), ElementsAre("192.0.2.7:5000 47001 datagram 6", "192.0.2.7:5000 47001 datagram 7"));
}

TEST(Recorder, CountsWhatTheQueueHadNoRoomFor) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  // 256 bytes hold two payloads of 100 bytes at most, and the writer sleeps up to 20 ms between
  // drains, so a burst of 1000 overruns the ring.
  Recorder rec({.folder = dir.path(), .ringBytes = 256}, registry);
  ASSERT_FALSE(rec.Start({.duration = std::chrono::seconds(60), .sender = ""}));
  const std::string big(100, 'x');
  constexpr int kSent = 1000;
  for (int i = 0; i < kSent; ++i) rec.OnDatagram(47001, Addr("192.0.2.7", 5000), Bytes(big));
  CaptureStatus s = rec.Stop();
  EXPECT_GT(s.dropped, 0u);
  // Each datagram sent is either written or counted as dropped. The exact split depends on timing,
  // so the test checks the sum.
  EXPECT_EQ(s.datagrams + s.dropped, static_cast<uint64_t>(kSent));
  EXPECT_EQ(registry.GetCounter("brisklet_capture_dropped_total", "").Value(), s.dropped);
  EXPECT_EQ(ReadAll(s.files).size(), s.datagrams);
}

TEST(Recorder, RefusesWhatItCannotDo) {
  testsupport::TempDir dir;
  metrics::Registry registry;
  // The default options leave the folder empty, which Start refuses before it looks at the
  // duration.
  Recorder off({}, registry);
  EXPECT_EQ(off.Start({}).Text(), "captures are off: debug.capture.folder is not set");
  Recorder rec({.folder = dir.path(), .maxDuration = std::chrono::seconds(3600)}, registry);
  EXPECT_EQ(rec.Start({.duration = std::chrono::seconds(0), .sender = ""}).Text(), "duration must be 1 to 3600 seconds");
  // One second beyond each end of the allowed range, 1 to 3600, is refused.
  EXPECT_EQ(rec.Start({.duration = std::chrono::seconds(3601), .sender = ""}).Text(), "duration must be 1 to 3600 seconds");
  EXPECT_THAT(rec.Start({.sender = "not-an-address"}).Text(), HasSubstr("sender is not an address"));
  // The refusals above left no capture running, so this one starts; it is still running when the
  // next Start is refused, and the destructor ends it.
  ASSERT_FALSE(rec.Start({}));
  EXPECT_THAT(rec.Start({}).Text(), HasSubstr("a capture runs already"));
  // Folders cannot be created under /proc, not even by root, so create_directories fails whoever
  // runs the test.
  Recorder unwritable({.folder = "/proc/no-such-folder"}, registry);
  EXPECT_THAT(unwritable.Start({}).Text(), HasSubstr("cannot create /proc/no-such-folder"));
}

}  // namespace
}  // namespace brisklet::capture
