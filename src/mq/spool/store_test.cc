/*
 * Runs the store against a real temporary folder and checks what comes back out. Most tests append
 * records with consecutive numbers, read or drain them and compare the numbers, so a lost,
 * repeated or reordered record shows up as a difference. A restart is played by letting one store
 * go out of scope and opening the same folder again; the first must be gone by then, since a
 * folder in use is refused. Reading and acknowledging are separate steps, and only the
 * acknowledged position decides where a reopened store resumes. Other tests cover the size bound,
 * the sync policies and the texts of refusals.
 */
#include "mq/spool/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mq/spool/store_fixture.h"

namespace brisklet::mq::spool {
namespace {

TEST_F(SpoolTest, RoundTripAcrossSegments) {
  auto s = MustOpen(Small());
  for (uint64_t i = 0; i < 2000; ++i) ASSERT_TRUE(Put(*s, i).ok());
  // The payloads of 2000 records alone are 71890 bytes, more than four segments of 16384.
  EXPECT_GT(s->GetStats().segments, 3u);
  EXPECT_EQ(s->GetStats().records, 2000u);
  EXPECT_EQ(s->GetStats().oldestMillis, 1000);

  Batch b;
  ASSERT_TRUE(s->Read(1, b).ok());
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.back().segments[0], "data");
  EXPECT_EQ(b.back().unixMillis, 1000);
  // Record 0 was read but not acknowledged, so going back makes the drain below start at 0 and not
  // at 1.
  s->Rewind();
  EXPECT_EQ(Drain(*s), Range(0, 2000));
  auto st = s->GetStats();
  EXPECT_EQ(st.records, 0u);
  // With no record waiting there is no oldest time, which is reported as 0.
  EXPECT_EQ(st.oldestMillis, 0);
  // Only the segment still written to is left.
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(Segments().size(), 1u);
  for (auto& d : st.drops) EXPECT_EQ(d.events, 0u);
}

TEST_F(SpoolTest, RestartResumesAfterWhatWasAcknowledged) {
  {
    auto s = MustOpen(Small());
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(Put(*s, i).ok());
    Batch b;
    ASSERT_TRUE(s->Read(600, b).ok());
    ASSERT_EQ(b.size(), 600u);
    // A record's next is the position after it, so this acknowledges 0 to 399 and leaves 600 of
    // the 1000 waiting.
    ASSERT_TRUE(s->Acknowledge(b.records()[399].next).ok());
    // 400..599 read, not acknowledged: the bounded tail a restart yields again.
  }
  {
    auto s = MustOpen(Small());
    EXPECT_EQ(s->GetStats().records, 600u);
    for (uint64_t i = 1000; i < 1100; ++i) ASSERT_TRUE(Put(*s, i).ok());
    Batch b;
    // Reading resumes at 400, so 300 records end at 699, and the last open must begin at 700.
    ASSERT_TRUE(s->Read(300, b).ok());
    ASSERT_TRUE(s->Acknowledge(b.back().next).ok());
  }
  auto s = MustOpen(Small());
  EXPECT_EQ(Drain(*s), Range(700, 1100));
}

TEST_F(SpoolTest, NothingAcknowledgedComesBackAfterRestart) {
  {
    auto s = MustOpen(Small());
    for (uint64_t i = 0; i < 500; ++i) ASSERT_TRUE(Put(*s, i).ok());
    EXPECT_EQ(Drain(*s), Range(0, 500));
  }
  auto s = MustOpen(Small());
  EXPECT_TRUE(Drain(*s).empty());
  EXPECT_EQ(s->GetStats().records, 0u);
  // A record appended after everything was acknowledged must land beyond the stored position, or
  // the drain would miss it.
  ASSERT_TRUE(Put(*s, 500).ok());
  EXPECT_EQ(Drain(*s), Range(500, 501));
}

TEST_F(SpoolTest, AcknowledgingWhatWasNotReadIsRefused) {
  auto s = MustOpen(Small());
  for (uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(Put(*s, i).ok());
  Batch b;
  ASSERT_TRUE(s->Read(5, b).ok());
  Position beyond = b.back().next;
  // Three past the end of the five records read: those records exist in the store, but the reader
  // has not been given them.
  beyond.sequence += 3;
  auto e = s->Acknowledge(beyond);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("only 5 were read"), std::string::npos) << e.Text();
  // An older position than the one acknowledged changes nothing.
  ASSERT_TRUE(s->Acknowledge(b.back().next).ok());
  EXPECT_TRUE(s->Acknowledge(b.records()[0].next).ok());
  EXPECT_EQ(Drain(*s), Range(5, 10));
}

TEST_F(SpoolTest, BoundDropsTheOldestAndCountsThem) {
  Options o = Small();
  // Four segments are 65536 bytes, while the payloads of 5000 records alone are 181390, so old
  // segments have to go while the test is still appending.
  o.maxBytes = 4 * o.segmentBytes;
  auto s = MustOpen(o);
  constexpr uint64_t kPut = 5000;
  for (uint64_t i = 0; i < kPut; ++i) ASSERT_TRUE(Put(*s, i).ok());
  // Taken before the drain, so the drop count below belongs to the same moment as the records
  // still kept.
  auto st = s->GetStats();
  EXPECT_LE(st.bytes, o.maxBytes);
  const Drops& bound = st.Dropped(DropCause::kBound);
  EXPECT_GT(bound.events, 0u);
  EXPECT_TRUE(AnyContains(s->TakeReports(), "removed"));
  auto got = Drain(*s);
  ASSERT_FALSE(got.empty());
  // What is kept is the newest, in order, and every record is either kept or counted.
  EXPECT_EQ(got, Range(kPut - got.size(), kPut));
  EXPECT_EQ(got.size() + bound.records, kPut);
}

TEST_F(SpoolTest, BoundDropsPartlyReadSegmentsToo) {
  Options o = Small();
  o.maxBytes = 2 * o.segmentBytes;
  auto s = MustOpen(o);
  for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(Put(*s, i).ok());
  Batch b;
  ASSERT_TRUE(s->Read(50, b).ok());
  ASSERT_TRUE(s->Acknowledge(b.back().next).ok());
  for (uint64_t i = 100; i < 3000; ++i) ASSERT_TRUE(Put(*s, i).ok());
  auto got = Drain(*s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 2999u);
  // Of 3000 records 50 were acknowledged, leaving 2950 to be either delivered or dropped. Counting
  // acknowledged records as dropped along with their segment would push the sum above that.
  EXPECT_EQ(got.size() + s->GetStats().Dropped(DropCause::kBound).records, 2950u);
}

TEST_F(SpoolTest, SyncPolicies) {
  struct Case {
    SyncPolicy policy;
    std::chrono::milliseconds every;
    bool syncsEveryWrite;
    bool syncsAtAll;
  };
  for (const Case& c : {Case{SyncPolicy::kEveryBatch, {}, true, true},
                        Case{SyncPolicy::kInterval, std::chrono::hours(1), false, true},
                        Case{SyncPolicy::kNever, {}, false, false}}) {
    SCOPED_TRACE(SyncPolicyName(c.policy));
    // Each policy starts from an empty folder; the store of the previous round was closed by the
    // inner scope.
    std::filesystem::remove_all(dir_);
    Options o = Small();
    o.sync = c.policy;
    o.syncEvery = c.every;
    int writes = 0, syncs = 0;
    // The hooks hold the counters by reference, so the store has to end before the counters do,
    // which the inner scope ensures.
    o.calls.write = [&](int fd, const void* p, size_t n) {
      ++writes;
      return ::write(fd, p, n);
    };
    o.calls.sync = [&](int fd) {
      ++syncs;
      return ::fdatasync(fd);
    };
    {
      auto s = MustOpen(o);
      for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(Put(*s, i).ok());
      // Starts the count again so that writes and syncs made while opening and during the first
      // hundred records stay out of the comparison.
      writes = syncs = 0;
      for (uint64_t i = 100; i < 200; ++i) ASSERT_TRUE(Put(*s, i).ok());
      // The payloads of these hundred records come to 3550 bytes, which batches of 1 KiB spread
      // over several writes.
      ASSERT_GT(writes, 3);
      if (c.syncsEveryWrite) {
        EXPECT_EQ(syncs, writes);
      }
      if (!c.syncsEveryWrite) {
        EXPECT_LT(syncs, writes);
      }
      if (!c.syncsAtAll) {
        EXPECT_EQ(syncs, 0);
      }
      // Sync is for when the caller must know, whatever the policy.
      syncs = 0;
      ASSERT_TRUE(Put(*s, 200).ok());
      ASSERT_TRUE(s->Sync().ok());
      // Exactly one under each policy: kNever still syncs when asked, and kEveryBatch does not
      // sync a second time for the same record.
      EXPECT_EQ(syncs, 1);
    }
  }
  EXPECT_EQ(*ParseSyncPolicy("batch"), SyncPolicy::kEveryBatch);
  EXPECT_EQ(*ParseSyncPolicy("interval"), SyncPolicy::kInterval);
  EXPECT_EQ(*ParseSyncPolicy("never"), SyncPolicy::kNever);
  EXPECT_NE(ParseSyncPolicy("always").error().Text().find("\"always\""), std::string::npos);
}

TEST_F(SpoolTest, OpenSaysWhyAFolderCannotBeUsed) {
  std::string file = root_ + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    std::string folder;
    uint64_t maxBytes;
    const char* says;
  };
  // The second case shows that only the last part of the path is made, not its parents. In the
  // fourth, 16 KiB is room for a single segment of the size Small() sets.
  for (const Case& c : {Case{file, 1 << 20, "is not a folder"},
                        Case{root_ + "/missing/spool", 1 << 20, "cannot make the folder"},
                        Case{"", 1 << 20, "no folder given"},
                        Case{dir_, 16 << 10, "does not hold two segments"}}) {
    Options o = Small();
    o.folder = c.folder;
    o.maxBytes = c.maxBytes;
    auto s = Store::Open(o);
    ASSERT_FALSE(s.ok()) << c.folder;
    EXPECT_NE(s.error().Text().find(c.says), std::string::npos) << s.error().Text();
  }
  // This store stays open while the second one tries, and the refusal applies even though both are
  // in the same process.
  auto first = MustOpen(Small());
  auto second = Store::Open(Small());
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().Text().find("in use by another process"), std::string::npos) << second.error().Text();
}

TEST_F(SpoolTest, RefusesARecordLargerThanASegment) {
  auto s = MustOpen(Small());
  // 20 KiB against a segment of 16 KiB, so no fresh segment could take it either.
  std::string big(20 << 10, 'b');
  std::vector<std::string_view> segs{"data"};
  auto e = s->Append(segs, {reinterpret_cast<const uint8_t*>(big.data()), big.size()});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.Text().find("does not fit a segment"), std::string::npos) << e.Text();
  // The refusal must leave the store usable and no trace of the large record in what is read.
  ASSERT_TRUE(Put(*s, 1).ok());
  EXPECT_EQ(Drain(*s), Range(1, 2));
}

}  // namespace
}  // namespace brisklet::mq::spool
