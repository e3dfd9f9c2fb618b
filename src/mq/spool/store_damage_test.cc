// Damage the store must live through: bytes flipped or zeroed, files cut short, files that are
// not ours, a process killed while it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "mq/spool/format.h"
#include "mq/spool/segment_reader.h"
#include "mq/spool/store.h"
#include "mq/spool/store_fixture.h"

namespace brisklet::mq::spool {
namespace {

// The offsets of the records in a segment file.
std::vector<uint64_t> RecordOffsets(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  SegmentReader r(fd, kSegmentHeaderBytes);
  std::vector<uint64_t> at;
  uint64_t end = uint64_t(::lseek(fd, 0, SEEK_END));
  for (auto s = r.Next(end, true); s.kind == SegmentReader::Step::kRecord; s = r.Next(end, true)) at.push_back(s.at);
  ::close(fd);
  return at;
}

void Overwrite(const std::string& path, uint64_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(at)), ssize_t(bytes.size()));
  ::close(fd);
}

void FlipByte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(std::streamoff(at));
  char c = 0;
  f.get(c);
  f.seekp(std::streamoff(at));
  f.put(char(c ^ 0x5A));
}

TEST_F(SpoolTest, DamageIsSkippedCountedAndNamed) {
  enum Damage { kFlipBody, kFlipHeader, kZeroSpan, kCutLastRecord, kCutMiddle };
  struct Case {
    const char* name;
    Damage damage;
    DropCause cause;
  };
  for (const Case& c : {Case{"a byte flipped in a body", kFlipBody, DropCause::kCorrupt},
                        Case{"a byte flipped in a header", kFlipHeader, DropCause::kCorrupt},
                        Case{"a span zeroed", kZeroSpan, DropCause::kCorrupt},
                        Case{"the last record cut short", kCutLastRecord, DropCause::kTorn},
                        Case{"the file cut in the middle", kCutMiddle, DropCause::kTorn}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    Options o = Small();
    o.segmentBytes = 1 << 20;
    {
      auto s = MustOpen(o);
      for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(Put(*s, i).ok());
    }
    ASSERT_EQ(Segments().size(), 1u);
    std::string seg = Segments()[0];
    auto at = RecordOffsets(seg);
    ASSERT_EQ(at.size(), 300u);
    uint64_t damagedAt = at[150];
    switch (c.damage) {
      case kFlipBody: FlipByte(seg, at[150] + kRecordHeaderBytes + 5); break;
      case kFlipHeader: FlipByte(seg, at[150] + 9); break;
      case kZeroSpan: Overwrite(seg, at[150] + 20, std::string(100, '\0')); break;
      case kCutLastRecord:
        damagedAt = at[299];
        std::filesystem::resize_file(seg, at[299] + 40);
        break;
      case kCutMiddle: std::filesystem::resize_file(seg, at[150] + 10); break;
    }
    auto s = MustOpen(o);
    auto got = Drain(*s);
    auto st = s->GetStats();
    const Drops& d = st.Dropped(c.cause);
    EXPECT_EQ(d.events, 1u);
    auto reports = s->TakeReports();
    EXPECT_TRUE(AnyContains(reports, seg + " at offset " + std::to_string(damagedAt))) << ::testing::PrintToString(reports);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + 150), Range(0, 150));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    if (c.damage == kCutMiddle) {
      EXPECT_EQ(got, Range(0, 150));
    } else {
      // Everything else is back, and what is not is counted.
      EXPECT_EQ(got.back(), c.damage == kCutLastRecord ? 298u : 299u);
      EXPECT_EQ(got.size() + d.records, 300u);
    }
    // Having read past the damage, a restart does not start over.
    s.reset();
    s = MustOpen(o);
    EXPECT_TRUE(Drain(*s).empty());
    ASSERT_TRUE(Put(*s, 300).ok());
    EXPECT_EQ(Drain(*s), Range(300, 301));
  }
}

TEST_F(SpoolTest, ForeignFilesAreSkippedAndNamed) {
  std::filesystem::create_directories(dir_);
  std::string notes = dir_ + "/notes.txt";
  std::string fake = dir_ + "/" + SegmentFileName(99);
  std::ofstream(notes) << "not a segment";
  std::ofstream(fake) << std::string(5000, 'z');
  // Opening a pipe for reading waits for a writer that never comes.
  std::string pipe = dir_ + "/" + SegmentFileName(5);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto s = MustOpen(Small());
  auto reports = s->TakeReports();
  EXPECT_TRUE(AnyContains(reports, notes)) << ::testing::PrintToString(reports);
  EXPECT_TRUE(AnyContains(reports, fake + " at offset 0")) << ::testing::PrintToString(reports);
  EXPECT_TRUE(AnyContains(reports, pipe + " at offset 0")) << ::testing::PrintToString(reports);
  EXPECT_EQ(s->GetStats().Dropped(DropCause::kForeign).events, 3u);
  for (uint64_t i = 0; i < 500; ++i) ASSERT_TRUE(Put(*s, i).ok());
  EXPECT_EQ(Drain(*s), Range(0, 500));
  // Left for whoever put them there; our segments are numbered after them.
  EXPECT_TRUE(std::filesystem::exists(notes));
  EXPECT_TRUE(std::filesystem::exists(fake));
  EXPECT_GT(Segments().back(), fake);
}

TEST_F(SpoolTest, DamagedPositionFileReadsFromTheOldestSegment) {
  {
    auto s = MustOpen(Small());
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(Put(*s, i).ok());
    Batch b;
    ASSERT_TRUE(s->Read(10, b).ok());
    ASSERT_TRUE(s->Acknowledge(b.back().next).ok());
  }
  std::ofstream(dir_ + "/position", std::ios::trunc) << "garbage";
  auto s = MustOpen(Small());
  EXPECT_TRUE(AnyContains(s->TakeReports(), "position is damaged"));
  EXPECT_EQ(Drain(*s), Range(0, 100));
}

TEST_F(SpoolTest, APlaceThatCannotBeReadCostsItsSegmentNotTheReader) {
  {
    auto s = MustOpen(Small());
    for (uint64_t i = 0; i < 600; ++i) ASSERT_TRUE(Put(*s, i).ok());
  }
  ASSERT_GE(Segments().size(), 3u);
  // Every read of the first segment the reader opens fails, as a bad sector would.
  bool failing = false;
  ino_t bad = 0;  // the file's, not the descriptor's: numbers are reused
  Options o = Small();
  o.calls.read = [&](int fd, void* out, size_t n, off_t at) -> ssize_t {
    struct stat st {};
    ::fstat(fd, &st);
    if (failing && (bad == 0 || bad == st.st_ino)) {
      bad = st.st_ino;
      errno = EIO;
      return -1;
    }
    return ::pread(fd, out, n, at);
  };
  auto s = MustOpen(o);
  failing = true;
  Batch b;
  int errors = 0;
  for (int i = 0; i < Store::kReadAttempts && b.empty(); ++i) {
    if (!s->Read(100, b).ok()) ++errors;
  }
  EXPECT_EQ(errors, Store::kReadAttempts - 1);
  ASSERT_FALSE(b.empty());
  std::vector<uint64_t> got;
  for (const Record& r : b.records()) got.push_back(std::stoull(std::string(r.payload.substr(8))));
  ASSERT_TRUE(s->Acknowledge(b.back().next).ok());
  auto rest = Drain(*s);
  got.insert(got.end(), rest.begin(), rest.end());
  auto st = s->GetStats();
  const Drops& lost = st.Dropped(DropCause::kCorrupt);
  EXPECT_EQ(lost.events, 1u);
  EXPECT_GT(lost.records, 0u);
  EXPECT_EQ(got, Range(lost.records, 600));
  auto reports = s->TakeReports();
  EXPECT_TRUE(AnyContains(reports, "Input/output error")) << ::testing::PrintToString(reports);
  EXPECT_TRUE(AnyContains(reports, "gave up the rest of")) << ::testing::PrintToString(reports);
}

// A child appends and syncs in a loop, telling the parent each sequence it synced, until killed.
TEST_F(SpoolTest, KilledWhileWritingKeepsEverythingSynced) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    auto opened = Store::Open(Small());
    if (!opened.ok()) ::_exit(2);
    auto& s = *opened.value();
    for (uint64_t i = 0;; ++i) {
      if (!Put(s, i).ok()) ::_exit(3);
      if (i % 37 == 36) {
        if (!s.Sync().ok()) ::_exit(4);
        if (::write(pipeFds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
    }
  }
  ::close(pipeFds[1]);
  uint64_t synced = 0, n = 0;
  while (synced < 3000 && ::read(pipeFds[0], &n, sizeof n) == sizeof n) synced = n;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Whatever the child synced after the last report it read still counts as synced.
  while (::read(pipeFds[0], &n, sizeof n) == sizeof n) synced = n;
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  ASSERT_GE(synced, 3000u);

  // What a crash leaves behind: the head of a record, its body never written.
  std::string torn;
  std::vector<std::string_view> segs{"data", "p1", "t1", "dev"};
  std::string payload(200, 'q');
  AppendRecord(torn, 1u << 30, 0, segs, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  std::string newest = Segments().back();
  std::ofstream(newest, std::ios::app | std::ios::binary) << torn.substr(0, torn.size() / 2);

  auto s = MustOpen(Small());
  auto got = Drain(*s);
  ASSERT_GT(got.size(), synced);
  EXPECT_EQ(got, Range(0, got.size()));
  // One damaged span at the end (corrupt rather than torn when the kill itself cut a write short
  // and the head above landed behind it).
  auto st = s->GetStats();
  EXPECT_EQ(st.Dropped(DropCause::kTorn).events + st.Dropped(DropCause::kCorrupt).events, 1u);
  EXPECT_TRUE(AnyContains(s->TakeReports(), newest));
  // The next run goes on after the records the killed one wrote.
  uint64_t next = got.size();
  ASSERT_TRUE(Put(*s, next).ok());
  EXPECT_EQ(Drain(*s), Range(next, next + 1));
}

}  // namespace
}  // namespace brisklet::mq::spool
