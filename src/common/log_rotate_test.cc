/*
 * Checks backup naming, the mapping of settings to rotation options, and the rotating file writer
 * on real files. A typical writer test fills in RotateOptions, sometimes puts files in the folder
 * first, writes a few records and then compares folder listing, contents and modes. Tests that
 * need a known backup name replace the clock through `now`, and those that look at compressed or
 * deleted backups call WaitIdle first. WriteRecord hands back an error that is false on success,
 * while Write returns nothing, so losses there are read from a process-wide counter.
 */
#include "common/log_rotate.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/process_metrics.h"
#include "support/process.h"

namespace brisklet::logger {
namespace {

using std::chrono::milliseconds;
using SysClock = std::chrono::system_clock;

// 2024-01-02T03:04:05.678Z
const SysClock::time_point kT = SysClock::time_point(milliseconds(1704164645678));

// Sorted because readdir promises no order. The time stamps have a fixed width, so sorting by name
// also sorts backups by time, and "app-..." comes before "app.log" since '-' is less than '.'. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// gzread gives 0 at the end and -1 on an error, and both end the loop, so a damaged file yields
// shortened text that the caller's comparison catches. zlib passes a file without a gzip header
// through unchanged.
std::string ReadGzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return "";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// The mask drops the file type bits that st_mode also holds, leaving values comparable with 0600
// or 0755.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Record(int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "record %04d ......\n", i);  // 19 bytes
  return buf;
}

TEST(BackupName, StampsUtcMillisecondsBeforeTheExtension) {
  struct Case {
    std::string path, want;
  };
  // Only the last extension of the file name counts: ".tar" stays in front of the stamp, and a
  // name without an extension gets the stamp at its end.
  const std::vector<Case> cases = {
      {"/var/log/app.log", "/var/log/app-2024-01-02T03-04-05.678.log"},
      {"app.log", "app-2024-01-02T03-04-05.678.log"},
      {"logs/app", "logs/app-2024-01-02T03-04-05.678"},
      {"a.b/app.tar.log", "a.b/app.tar-2024-01-02T03-04-05.678.log"},
  };
  for (const Case& c : cases) EXPECT_EQ(BackupName(c.path, kT), c.want);
}

TEST(BackupName, TimeIsReadBackFromPlainAndCompressedNames) {
  EXPECT_EQ(BackupTime("/x/app.log", "app-2024-01-02T03-04-05.678.log"), kT);
  EXPECT_EQ(BackupTime("/x/app.log", "app-2024-01-02T03-04-05.678.log.gz"), kT);
  // Each name breaks one rule: no stamp, another extension, no milliseconds, another stem, month
  // 13, and a space where the "T" belongs.
  for (std::string other : {"app.log", "app-2024-01-02T03-04-05.678.txt", "app-2024-01-02T03-04-05.log",
                            "other-2024-01-02T03-04-05.678.log", "app-2024-13-02T03-04-05.678.log",
                            "app-2024-01-02 03-04-05.678.log"}) {
    EXPECT_FALSE(BackupTime("/x/app.log", other).has_value()) << other;
  }
}

TEST(RotateOptions, FromLogSettings) {
  Config cfg;
  cfg.outputFile = "/tmp/x.log";
  // rotationSize is still 0 here, which means the default of 100 megabytes; the negative size at
  // the end of the test must give the same.
  EXPECT_EQ(RotateOptionsFrom(cfg).maxBytes, 100 * 1048576);
  cfg.rotationSize = 3;
  cfg.maxAge = 7;
  cfg.rotationCount = 5;
  RotateOptions o = RotateOptionsFrom(cfg);
  EXPECT_EQ(o.maxBytes, 3 * 1048576);
  EXPECT_EQ(o.maxAgeDays, 7);
  EXPECT_EQ(o.maxBackups, 5u);
  EXPECT_EQ(o.path, "/tmp/x.log");
  cfg.rotationSize = -1;
  EXPECT_EQ(RotateOptionsFrom(cfg).maxBytes, 100 * 1048576);
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string Path() const { return dir_.path() + "/app.log"; }
  // Compression keeps its default, which is on, so tests that compare plain backups switch it off
  // themselves.
  RotateOptions Options(int64_t maxBytes) const {
    RotateOptions o;
    o.path = Path();
    o.maxBytes = maxBytes;
    return o;
  }
};

TEST_F(RotatingWriterTest, TinyLimitRotatesCompressesAndKeepsTheNewest) {
  // Three records take 57 bytes and a fourth would make 76, so 20 records fill six files and leave
  // two records in a seventh.
  RotateOptions o = Options(60);  // three 19-byte records per file
  o.maxBackups = 2;
  {
    RotatingFileWriter w(o);
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(w.WriteRecord(Record(i)));
    // Compression and deletion must have finished before the folder is listed, or plain and
    // surplus backups could still be there.
    w.WaitIdle();
  }
  std::vector<std::string> names = List(dir_.path());
  ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
  const std::regex backup(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  EXPECT_TRUE(std::regex_match(names[0], backup)) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], backup)) << names[1];
  EXPECT_EQ(names[2], "app.log");
  // Records 0-2, 3-5, ... per file; 18-19 are in the current file, 12-17 in the two kept backups.
  std::string all = ReadGzip(dir_.path() + "/" + names[0]) + ReadGzip(dir_.path() + "/" + names[1]) +
                    ReadFile(Path());
  std::string want;
  for (int i = 12; i < 20; ++i) want += Record(i);
  EXPECT_EQ(all, want);
  EXPECT_EQ(Mode(dir_.path() + "/" + names[0]), 0600u);
}

TEST_F(RotatingWriterTest, WithoutLimitsEveryRecordIsKeptInOrder) {
  // Two records take 38 bytes and a third would make 57, so ten records give four backups and the
  // current file. No count or age is set, so nothing may be deleted.
  RotateOptions o = Options(40);
  o.compress = false;
  {
    RotatingFileWriter w(o);
    for (int i = 0; i < 10; ++i) w.Write(Record(i));
  }
  std::vector<std::string> names = List(dir_.path());
  ASSERT_EQ(names.size(), 5u);  // two records per file
  std::string all;
  // The names come in time order, so joining the backups and then app.log restores the order of
  // writing.
  for (const auto& n : names) {
    if (n != "app.log") all += ReadFile(dir_.path() + "/" + n);
    EXPECT_LE(ReadFile(dir_.path() + "/" + n).size(), 40u);
  }
  all += ReadFile(Path());
  std::string want;
  for (int i = 0; i < 10; ++i) want += Record(i);
  EXPECT_EQ(all, want);
}

TEST_F(RotatingWriterTest, ARecordLargerThanTheLimitIsRefused) {
  RotatingFileWriter w(Options(100));
  ASSERT_FALSE(w.WriteRecord("small\n"));
  // One byte more than an empty file could hold, so rotating would not help. The record is refused
  // whole and the current file stays as it was.
  common::Error err = w.WriteRecord(std::string(101, 'x'));
  EXPECT_EQ(err.Text(), "write length 101 exceeds maximum file size 100");
  EXPECT_EQ(ReadFile(Path()), "small\n");
  EXPECT_FALSE(w.WriteRecord(std::string(100 - 6, 'y')));  // exactly up to the limit: no rotation
  EXPECT_EQ(List(dir_.path()).size(), 1u);
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFileBelowTheLimit) {
  {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the writer opens it.
    std::ofstream(Path()) << "old\n";
  }
  // An explicit chmod makes the mode independent of the umask the tests run under.
  chmod(Path().c_str(), 0644);
  RotatingFileWriter w(Options(100));
  ASSERT_FALSE(w.WriteRecord("new\n"));
  EXPECT_EQ(ReadFile(Path()), "old\nnew\n");
  EXPECT_EQ(Mode(Path()), 0644u);
}

TEST_F(RotatingWriterTest, ExistingFileOverTheLimitRotatesFirstAndTheNewFileKeepsItsMode) {
  {
    std::ofstream(Path()) << std::string(90, 'o');
  }
  chmod(Path().c_str(), 0640);
  // 90 bytes are there already and 20 more would make 110, so the first write has to rotate before
  // it stores anything.
  RotateOptions o = Options(100);
  o.compress = false;
  o.now = [] { return kT; };
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.WriteRecord(std::string(20, 'n')));
  EXPECT_EQ(ReadFile(Path()), std::string(20, 'n'));
  // The mode comes from the file that was rotated away, not from the 0600 a first file gets.
  EXPECT_EQ(Mode(Path()), 0640u);
  std::string backup = dir_.path() + "/app-2024-01-02T03-04-05.678.log";
  EXPECT_EQ(ReadFile(backup), std::string(90, 'o'));
}

TEST_F(RotatingWriterTest, FirstFileIsPrivateAndItsFoldersAreCreated) {
  // The umask is process-wide and affects the modes of new folders, so it is fixed for the check
  // and put back afterwards. 022 clears nothing from 0755 or 0600.
  mode_t old = umask(022);
  RotateOptions o = Options(100);
  o.path = dir_.path() + "/a/b/app.log";
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.WriteRecord("x\n"));
  umask(old);
  EXPECT_EQ(Mode(o.path), 0600u);
  EXPECT_EQ(Mode(dir_.path() + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_.path() + "/a/b"), 0755u);
}

TEST_F(RotatingWriterTest, RotationsWithinOneMillisecondGetDistinctNames) {
  // One record fills a file exactly, so each write after the first rotates: four writes, three
  // backups. With the clock standing still, a taken name moves the stamp on by a millisecond, from
  // .678 to .679 and .680.
  RotateOptions o = Options(10);
  o.compress = false;
  o.now = [] { return kT; };
  RotatingFileWriter w(o);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(w.WriteRecord("0123456789"));
  EXPECT_EQ(List(dir_.path()),
            (std::vector<std::string>{"app-2024-01-02T03-04-05.678.log", "app-2024-01-02T03-04-05.679.log",
                                      "app-2024-01-02T03-04-05.680.log", "app.log"}));
}

TEST_F(RotatingWriterTest, OldBackupsAreDeletedByAge) {
  RotateOptions o = Options(1000);
  o.compress = false;
  o.maxAgeDays = 3;
  o.now = [] { return kT; };
  // The files are created just now, so only the stamps in their names make them old. Against the
  // limit of three days, those of ten and four days go, the compressed one included, and the one
  // of two days stays.
  const std::vector<std::string> old = {BackupName(Path(), kT - std::chrono::hours(24 * 10)),
                                        BackupName(Path(), kT - std::chrono::hours(24 * 4)) + ".gz"};
  const std::vector<std::string> young = {BackupName(Path(), kT - std::chrono::hours(24 * 2)),
                                          dir_.path() + "/unrelated.txt"};
  for (const auto& p : old) std::ofstream(p) << "x";
  for (const auto& p : young) std::ofstream(p) << "x";
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.WriteRecord("x\n"));  // the first open runs the clean-up
  w.WaitIdle();
  for (const auto& p : old) EXPECT_NE(access(p.c_str(), F_OK), 0) << p;
  for (const auto& p : young) EXPECT_EQ(access(p.c_str(), F_OK), 0) << p;
}

TEST_F(RotatingWriterTest, CountKeepsANewestBackupAndItsInterruptedCompressionAsOne) {
  RotateOptions o = Options(1000);
  // The plain newest backup and its .gz share one stamp and must count once; the backup one
  // millisecond older is then the one beyond the limit.
  o.maxBackups = 1;
  const std::string newest = BackupName(Path(), kT);
  const std::string older = BackupName(Path(), kT - milliseconds(1));
  std::ofstream(newest) << "new";
  // This is not gzip data and would be read back as "partial", so finding "new" at the end proves
  // the compression was done again from the plain file.
  std::ofstream(newest + ".gz") << "partial";
  std::ofstream(older) << "old";
  RotatingFileWriter w(o);
  ASSERT_FALSE(w.WriteRecord("x\n"));
  w.WaitIdle();
  EXPECT_EQ(List(dir_.path()),
            (std::vector<std::string>{"app-2024-01-02T03-04-05.678.log.gz", "app.log"}));
  EXPECT_EQ(ReadGzip(newest + ".gz"), "new");
}

}  // namespace
}  // namespace brisklet::logger

namespace brisklet::logger {
namespace {

// A file removed while the service writes to it is made again; when it cannot be, or the disk is
// full, the records are lost but counted (and said on standard error), and writing goes on.
TEST_F(RotatingWriterTest, ARemovedFileIsMadeAgainAndLostRecordsAreCounted) {
  const std::string logs = dir_.path() + "/logs";
  SysClock::time_point now = kT;
  // A megabyte is far more than the test writes, so size causes no rotation here.
  RotateOptions o = Options(1 << 20);
  o.path = logs + "/app.log";
  o.compress = false;
  // Captured by reference, so the test moves the writer's clock by changing `now` instead of
  // sleeping.
  o.now = [&] { return now; };
  RotatingFileWriter w(o);
  metrics::Counter& lost = metrics::LogWriteErrors();
  // The counter is shared by the whole process and may already be above zero, so only differences
  // are compared.
  const uint64_t before = lost.Value();

  w.Write("one\n");
  std::filesystem::remove_all(logs);
  now += std::chrono::seconds(2);
  w.Write("two\n");
  EXPECT_EQ(ReadFile(o.path), "two\n");
  EXPECT_EQ(lost.Value(), before);

  // Its folder gone and a file in its place: nothing can be made there.
  std::filesystem::remove_all(logs);
  std::ofstream(logs) << "in the way";
  now += std::chrono::seconds(2);
  w.Write("three\n");
  w.Write("four\n");
  EXPECT_EQ(lost.Value(), before + 2);
  // The clock is not moved this time: after a failure the very next record must try again and make
  // both the folder and the file.
  std::filesystem::remove(logs);
  w.Write("five\n");
  EXPECT_EQ(ReadFile(o.path), "five\n");
  EXPECT_EQ(lost.Value(), before + 2);
}

TEST(RotatingWriter, AFullDiskLosesRecordsCounted) {
  RotateOptions o;
  // On Linux this device opens normally but fails each write with "no space left", which gives a
  // full disk without filling one.
  o.path = "/dev/full";
  o.compress = false;
  RotatingFileWriter w(o);
  const uint64_t before = metrics::LogWriteErrors().Value();
  w.Write("lost\n");
  EXPECT_EQ(metrics::LogWriteErrors().Value(), before + 1);
}

}  // namespace
}  // namespace brisklet::logger
