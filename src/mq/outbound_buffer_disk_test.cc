// The outbound buffer's disk stage: what memory cannot hold waits on disk, in order, and across
// restarts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process_metrics.h"
#include "mq/outbound_buffer.h"
#include "support/log_capture.h"

namespace brisklet::mq {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Log records whose message holds `part`.
size_t Logged(const testsupport::LogCapture& log, const std::string& part) {
  size_t n = 0;
  for (const auto& r : log.Records()) n += r.message.find(part) != std::string::npos;
  return n;
}

class DiskBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisklet-diskbuf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Ten messages in memory, the rest on disk, in small segments.
  OutboundBuffer::Limits Limits() const {
    OutboundBuffer::Limits l{10, 1 << 20, 0};
    l.disk.folder = root_ + "/buffer";
    l.disk.segmentBytes = 4 << 10;
    l.disk.batchBytes = 512;
    l.disk.retryEvery = std::chrono::milliseconds(0);
    return l;
  }
  static void PushRange(OutboundBuffer& b, int from, int to) {
    for (int i = from; i < to; ++i) b.Push("t/" + std::to_string(i), Bytes("reading-" + std::to_string(i)));
  }
  // Up to `max` messages (all: -1), their numbers in the order handed over.
  static std::vector<int> Take(OutboundBuffer& b, int max = -1) {
    std::vector<int> got;
    while (max < 0 || static_cast<int>(got.size()) < max) {
      const size_t want = max < 0 ? 64 : std::min<size_t>(64, static_cast<size_t>(max) - got.size());
      const size_t n = b.Drain(want, [&](std::string_view d, std::span<const uint8_t> p) {
        const int i = std::stoi(std::string(d.substr(2)));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data()), p.size()), "reading-" + std::to_string(i));
        got.push_back(i);
        return true;
      });
      if (n == 0) break;
    }
    return got;
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
  }
  std::vector<std::string> Segments() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(root_ + "/buffer")) {
      if (e.path().extension() == ".seg") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string root_;
};

// Nothing is dropped while the disk takes it, and newer messages wait behind the older ones on
// disk, also those pushed while the backlog drains.
TEST_F(DiskBufferTest, KeepsWhatMemoryCannotHoldInOrder) {
  OutboundBuffer b(Limits(), "test");
  PushRange(b, 0, 500);
  EXPECT_EQ(b.Dropped(), 0u);
  EXPECT_EQ(b.Size(), 500u);
  EXPECT_EQ(b.OnDisk(), 490u);
  EXPECT_FALSE(b.Empty());
  std::vector<int> got = Take(b, 100);
  PushRange(b, 500, 1000);
  for (int i : Take(b)) got.push_back(i);
  EXPECT_EQ(got, Range(0, 1000));
  EXPECT_TRUE(b.Empty());
  EXPECT_EQ(b.Dropped(), 0u);
  // Drained, the disk is out of the way again: a message waits in memory.
  PushRange(b, 1000, 1001);
  EXPECT_EQ(b.OnDisk(), 0u);
  EXPECT_EQ(Take(b), Range(1000, 1001));
}

// A folder whose parents do not exist yet is made with them.
TEST_F(DiskBufferTest, MakesTheFolderWithItsParents) {
  OutboundBuffer::Limits l = Limits();
  l.disk.folder = root_ + "/a/b/buffer";
  OutboundBuffer b(l, "test");
  PushRange(b, 0, 20);
  EXPECT_EQ(b.OnDisk(), 10u);
  EXPECT_EQ(Take(b), Range(0, 20));
}

// Taken out and put back (a connection that broke), messages from disk keep their place.
TEST_F(DiskBufferTest, RequeuedMessagesFromDiskGoFirst) {
  OutboundBuffer b(Limits(), "test");
  PushRange(b, 0, 100);
  // Memory holds ten: the second ten come from disk.
  std::deque<OutboundBuffer::Message> taken = b.Take(10);
  for (auto& m : b.Take(10)) taken.push_back(std::move(m));
  ASSERT_EQ(taken.size(), 20u);
  EXPECT_EQ(taken.back().destination, "t/19");
  b.Requeue(std::move(taken));
  EXPECT_EQ(Take(b), Range(0, 100));
}

// A restart sends what the last run left on disk first, ahead of new messages, and of what was
// delivered sends nothing again: only what was handed over and not told delivered comes back.
TEST_F(DiskBufferTest, ARestartSendsWhatWasNotDeliveredFirst) {
  {
    OutboundBuffer b(Limits(), "test");
    PushRange(b, 0, 100);
    EXPECT_EQ(Take(b, 40), Range(0, 40));
    b.Delivered();
    EXPECT_EQ(Take(b, 10), Range(40, 50));  // on their way when the process ends
  }
  OutboundBuffer again(Limits(), "test");
  EXPECT_EQ(again.Size(), 60u);
  PushRange(again, 1000, 1005);
  std::vector<int> want = Range(40, 100);
  for (int i : Range(1000, 1005)) want.push_back(i);
  EXPECT_EQ(Take(again), want);
}

// While the connection is away everything goes to disk, what waited in memory first: a process
// that ends during the outage (killed: nothing runs at its end) leaves it all there.
TEST_F(DiskBufferTest, DuringAnOutageEverythingWaitsOnDisk) {
  {
    OutboundBuffer b(Limits(), "test");
    PushRange(b, 0, 5);
    EXPECT_EQ(b.OnDisk(), 0u);
    b.Connected(false);
    PushRange(b, 5, 8);
    EXPECT_EQ(b.OnDisk(), 8u);
    b.Tick();  // writes what was appended
    // What follows the end of a killed process: the next run opens the folder as left.
    auto copy = std::filesystem::path(root_) / "copy";
    std::filesystem::copy(root_ + "/buffer", copy);
    std::filesystem::remove(copy / "lock");
    b.Connected(true);
    PushRange(b, 8, 9);
    EXPECT_EQ(Take(b), Range(0, 9));
  }
  OutboundBuffer::Limits l = Limits();
  l.disk.folder = root_ + "/copy";
  OutboundBuffer again(l, "test");
  EXPECT_EQ(Take(again), Range(0, 8));
}

// A disk that stops taking writes (full, read-only) costs the disk stage only: memory goes on,
// dropping its oldest, counted; once the disk writes again it takes the overflow again. No message
// is lost without being counted.
TEST_F(DiskBufferTest, AFailingDiskFallsBackToMemoryAndResumes) {
  for (int err : {ENOSPC, EROFS}) {
    SCOPED_TRACE(err);
    testsupport::LogCapture log;
    std::filesystem::remove_all(root_ + "/buffer");
    auto failing = std::make_shared<std::atomic<bool>>(false);
    OutboundBuffer::Limits l = Limits();
    l.disk.calls.write = [failing, err](int fd, const void* data, size_t size) -> ssize_t {
      if (failing->load()) {
        errno = err;
        return -1;
      }
      return ::write(fd, data, size);
    };
    OutboundBuffer b(l, "test");
    PushRange(b, 0, 200);
    failing->store(true);
    PushRange(b, 200, 400);
    std::vector<int> got = Take(b, 50);
    failing->store(false);
    PushRange(b, 400, 600);
    for (int i : Take(b)) got.push_back(i);
    EXPECT_GT(b.Dropped(), 0u);
    EXPECT_EQ(got.size() + b.Dropped(), 600u);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
    // What came after the disk recovered is all there.
    EXPECT_TRUE(std::includes(got.begin(), got.end(), std::lower_bound(got.begin(), got.end(), 400), got.end()));
    EXPECT_EQ(got.back(), 599);
    EXPECT_GE(std::count_if(got.begin(), got.end(), [](int i) { return i >= 400; }), 200);
    // Said once for the interval, not once per message.
    EXPECT_EQ(Logged(log, "磁盘缓冲不可用"), 1u);
  }
}

// The folder removed under a running buffer is made again; nothing written after that is lost.
TEST_F(DiskBufferTest, ARemovedFolderIsMadeAgain) {
  OutboundBuffer b(Limits(), "test");
  PushRange(b, 0, 100);
  EXPECT_EQ(Take(b, 100), Range(0, 100));
  std::filesystem::remove_all(root_ + "/buffer");
  PushRange(b, 100, 300);
  std::vector<int> got = Take(b);
  EXPECT_EQ(got.size() + b.Dropped(), 200u);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 299);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

// Damage found on disk after a restart (flipped bytes, a file named like a segment that is not
// one) costs the records it held, counted by cause; the rest come in order.
TEST_F(DiskBufferTest, DamageOnDiskIsSkippedAndCounted) {
  {
    OutboundBuffer b(Limits(), "damaged");
    PushRange(b, 0, 2000);
  }
  const std::vector<std::string> segs = Segments();
  ASSERT_GE(segs.size(), 3u);
  {
    std::fstream f(segs[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.write("garbage!garbage!", 16);
  }
  std::ofstream(root_ + "/buffer/00000000000000099999.seg") << "not a segment at all";
  const uint64_t corrupt = metrics::QueueDiskDropped("damaged", "corrupt").Value();
  const uint64_t foreign = metrics::QueueDiskDropped("damaged", "foreign").Value();
  std::vector<int> got;
  testsupport::LogCapture log;
  {
    OutboundBuffer again(Limits(), "damaged");
    got = Take(again);
  }  // its end brings the metrics up to date
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_LT(got.size(), 1990u);
  EXPECT_GT(got.size(), 1900u);
  EXPECT_EQ(got.back(), 1999);
  // Each damage logged with its file.
  EXPECT_GE(Logged(log, std::filesystem::path(segs[1]).filename().string()), 1u);
  EXPECT_GE(Logged(log, "00000000000000099999.seg"), 1u);
  EXPECT_GT(metrics::QueueDiskDropped("damaged", "corrupt").Value(), corrupt);
  EXPECT_GT(metrics::QueueDiskDropped("damaged", "foreign").Value(), foreign);
}

}  // namespace
}  // namespace brisklet::mq
