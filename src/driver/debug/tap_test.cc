/*
 * Tests a tap through its hub, as the pipeline and a reader use it: a Datagram's outcome goes to
 * Handled and the lines come back from Take. The cases cover the filters, the independence of
 * queued lines from the pipeline's storage, a full ring and the wake-up. All but the last play
 * both sides on one thread with no waiting, so their results do not depend on timing.
 */
#include "driver/debug/tap.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json_reader.h"

namespace brisklet::driver::debug {
namespace {

using namespace std::chrono_literals;

// One datagram of device "dev-1" (custom id "s1") from `sender`, fine or failed.
struct Datagram {
  UdpAddr sender;
  std::vector<uint8_t> bytes{0xaa, 0x01, 0x02};
  // Points at the sender above, so a Datagram must stay where it was built: a copy's outcome would
  // still point at the first one's sender.
  DatagramOutcome o;

  Datagram(std::string ip, uint16_t port, bool ok) {
    sender.ip = ip;
    sender.port = port;
    sender.text = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    o.sender = &sender;
    o.data = bytes;
    ParseResult r;
    r.ID = "s1";
    r.Values = common::Any(common::Any::Map{{"t", common::Any(21.5)}});
    o.records.push_back(r);
    entity::Point p;
    p.ID = "dev-1";
    p.Table = "sensors";
    entity::Tag tag;
    tag.ID = "t";
    p.Fields.push_back(entity::Field{tag, common::Any(21.5)});
    o.points.push_back(p);
    // The only difference between a fine and a failed datagram: both have a record and a point, so
    // the outcome filters are told apart by this flag alone.
    o.written.push_back(ok);
  }
};

std::vector<std::string> Lines(Tap& tap, uint64_t* dropped = nullptr) {
  std::vector<std::string> lines;
  uint64_t d = 0;
  // With no wait this returns what is queued already, possibly nothing.
  tap.Take(lines, d, 0ms);
  if (dropped) *dropped = d;
  return lines;
}

TEST(Tap, EachFilterTakesOnlyItsDatagrams) {
  using O = TapFilter::Outcome;
  struct Case {
    TapFilter filter;
    bool takesOkV4, takesFailedV6;
  };
  // The last row shows that the fields must hold together: the IPv4 datagram has the right device
  // and sender but did not fail, and the IPv6 one failed but has another sender.
  const Case cases[] = {
      {{"", "", O::kAll}, true, true},
      {{"dev-1", "", O::kAll}, true, true},
      {{"s1", "", O::kAll}, true, true},
      {{"dev-2", "", O::kAll}, false, false},
      {{"", "10.0.0.7:5000", O::kAll}, true, false},
      {{"", "10.0.0.7", O::kAll}, true, false},
      {{"", "10.0.0.8", O::kAll}, false, false},
      {{"", "fe80::1234:5678:9abc:def0", O::kAll}, false, true},
      {{"", "[fe80::1234:5678:9abc:def0]", O::kAll}, false, true},
      {{"", "[fe80::1234:5678:9abc:def0]:6000", O::kAll}, false, true},
      {{"", "[fe80::1234:5678:9abc:def1]", O::kAll}, false, false},
      {{"", "", O::kOk}, true, false},
      {{"", "", O::kFailed}, false, true},
      {{"dev-1", "10.0.0.7", O::kFailed}, false, false},
  };
  // Room for one tap only, so each turn of the loop also checks that the tap before it was closed
  // on leaving its scope.
  auto hub = TapHub::New(1, "p1");
  Datagram okV4("10.0.0.7", 5000, true), failedV6("fe80::1234:5678:9abc:def0", 6000, false);
  for (const Case& c : cases) {
    auto tap = hub->Open(c.filter);
    ASSERT_TRUE(tap);
    hub->Handled(okV4.o);
    hub->Handled(failedV6.o);
    std::vector<std::string> lines = Lines(*tap);
    const size_t want = size_t{c.takesOkV4} + size_t{c.takesFailedV6};
    ASSERT_EQ(lines.size(), want) << c.filter.device << " " << c.filter.sender;
    // The IPv4 datagram is handled first, so its line comes first whenever the filter takes it.
    if (c.takesOkV4) {
      EXPECT_NE(lines[0].find("\"10.0.0.7:5000\""), std::string::npos) << lines[0];
    }
  }
}

TEST(Tap, ALineShowsTheDatagramAsHandledThoughThePipelineReusedItsStorage) {
  auto hub = TapHub::New(1, "p1");
  auto tap = hub->Open({});
  Datagram d("10.0.0.7", 5000, true);
  hub->Handled(d.o);
  // The pipeline goes on to the next datagram before the reader looks.
  d.o.Clear();
  // Two bytes fit in the storage of the three before, so they overwrite it in place; a slot that
  // had kept only a view would now show ff.
  d.bytes.assign({0xff, 0xff});
  std::vector<std::string> lines = Lines(*tap);
  ASSERT_EQ(lines.size(), 1u);
  auto doc = json::Parse(lines[0]);
  ASSERT_TRUE(doc.ok()) << lines[0];
  EXPECT_EQ((*doc)["data"], "aa 01 02");
  EXPECT_EQ((*doc)["points"][0]["device"], "dev-1");
  EXPECT_EQ((*doc)["published"][0]["topic"], "data/p1/sensors/dev-1");
  EXPECT_EQ((*doc)["ok"], true);
}

TEST(Tap, AFullRingDropsAndCountsAndTheNextLinesFlowAgain) {
  auto hub = TapHub::New(1, "p1");
  auto tap = hub->Open({});
  Datagram d("10.0.0.7", 5000, true);
  // 261 datagrams for 256 slots: the first 256 are kept and the last 5 dropped.
  for (size_t i = 0; i < Tap::kQueueLines + 5; ++i) hub->Handled(d.o);
  uint64_t dropped = 0;
  EXPECT_EQ(Lines(*tap, &dropped).size(), Tap::kQueueLines);
  EXPECT_EQ(dropped, 5u);
  // The read above freed the whole ring and reset the count, so this one goes into slot 0 and
  // nothing is reported as dropped.
  hub->Handled(d.o);
  EXPECT_EQ(Lines(*tap, &dropped).size(), 1u);
  EXPECT_EQ(dropped, 0u);
}

TEST(Tap, ASleepingReaderIsWokenByTheFirstDatagram) {
  auto hub = TapHub::New(1, "p1");
  auto tap = hub->Open({});
  Datagram d("10.0.0.7", 5000, true);
  std::vector<std::string> lines;
  std::thread reader([&] {
    uint64_t dropped = 0;
    // Far longer than the test may take: only a wake-up ends it early.
    while (lines.empty()) tap->Take(lines, dropped, 60s);
  });
  std::this_thread::sleep_for(20ms);  // most likely asleep by now; correct either way
  // One line is short of the half ring that ends the gathering, so the reader returns it after
  // kGather, not at once.
  hub->Handled(d.o);
  // The reader alone touches lines until this join, which makes reading it below free of a race.
  reader.join();
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace brisklet::driver::debug
