// A disk that fails under the store: full, read-only, the folder removed. The store says why,
// keeps what it took, and goes on once it can.
#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mq/spool/store.h"
#include "mq/spool/store_fixture.h"

namespace brisklet::mq::spool {
namespace {

// Appends from `from` on until the store refuses one; the numbers it took.
std::vector<uint64_t> PutUntilRefused(Store& s, uint64_t from, common::Error& refused, uint64_t most = 200000) {
  std::vector<uint64_t> took;
  for (uint64_t i = from; i < from + most; ++i) {
    refused = SpoolTest::Put(s, i);
    if (!refused.ok()) break;
    took.push_back(i);
  }
  return took;
}

// A small tmpfs of the test's own, when the test may mount one.
class MountedTmpfs {
 public:
  MountedTmpfs(const std::string& at, const char* size) : at_(at), options_(std::string("size=") + size) {
    std::filesystem::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options_.c_str()) == 0;
  }
  ~MountedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool SetReadOnly(bool ro) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | (ro ? MS_RDONLY : 0), options_.c_str()) == 0;
  }

 private:
  std::string at_;
  std::string options_;
  bool mounted_ = false;
};

TEST_F(SpoolTest, FullDiskThroughTheWriteCall) {
  bool full = false;
  Options o = Small();
  o.calls.write = [&](int fd, const void* p, size_t n) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, p, n);
  };
  auto s = MustOpen(o);
  common::Error refused;
  auto took = PutUntilRefused(*s, 0, refused, 300);
  ASSERT_EQ(took.size(), 300u);
  full = true;
  auto more = PutUntilRefused(*s, 300, refused);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.Text().find("No space left on device"), std::string::npos) << refused.Text();
  EXPECT_TRUE(s->GetStats().failing);
  EXPECT_TRUE(AnyContains(s->TakeReports(), "No space left on device"));
  took.insert(took.end(), more.begin(), more.end());
  full = false;
  auto after = PutUntilRefused(*s, took.back() + 2, refused, 100);
  ASSERT_EQ(after.size(), 100u) << refused.Text();
  EXPECT_FALSE(s->GetStats().failing);
  took.insert(took.end(), after.begin(), after.end());
  EXPECT_EQ(Drain(*s), took);
}

TEST_F(SpoolTest, PositionNotWrittenOnAFullDiskIsWrittenLater) {
  bool full = false;
  Options o = Small();
  o.calls.write = [&](int fd, const void* p, size_t n) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, p, n);
  };
  {
    auto s = MustOpen(o);
    for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(Put(*s, i).ok());
    Batch b;
    ASSERT_TRUE(s->Read(60, b).ok());
    full = true;
    auto e = s->Acknowledge(b.back().next);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.Text().find("position"), std::string::npos) << e.Text();
    full = false;
    EXPECT_TRUE(s->Acknowledge(b.back().next).ok());
  }
  auto s = MustOpen(o);
  EXPECT_EQ(Drain(*s), Range(60, 100));
}

TEST_F(SpoolTest, FullTmpfs) {
  MountedTmpfs fs(root_ + "/small", "96k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  Options o = Small();
  o.folder = root_ + "/small/spool";
  o.segmentBytes = 8 << 10;
  auto s = MustOpen(o);
  common::Error refused;
  auto took = PutUntilRefused(*s, 0, refused);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.Text().find("No space left on device"), std::string::npos) << refused.Text();
  // Delivering what waits makes room; the store takes records again.
  EXPECT_EQ(Drain(*s), took);
  auto after = PutUntilRefused(*s, 100000, refused, 50);
  ASSERT_EQ(after.size(), 50u) << refused.Text();
  EXPECT_EQ(Drain(*s), after);
}

TEST_F(SpoolTest, ReadOnlyFolder) {
  // Root writes where permissions say no; a read-only mount stops root too, but only at open: a
  // mount cannot be made read-only while the store has files open for writing on it.
  bool root = ::geteuid() == 0;
  std::unique_ptr<MountedTmpfs> fs;
  Options o = Small();
  if (root) {
    fs = std::make_unique<MountedTmpfs>(root_ + "/ro", "4m");
    if (!fs->mounted()) GTEST_SKIP() << "root, and cannot mount a tmpfs here";
    o.folder = root_ + "/ro/spool";
  }
  auto makeReadOnly = [&](bool ro) {
    if (root) return fs->SetReadOnly(ro);
    return ::chmod(o.folder.c_str(), ro ? 0500 : 0700) == 0;
  };
  std::filesystem::create_directories(o.folder);
  ASSERT_TRUE(makeReadOnly(true));
  auto refusedAtOpen = Store::Open(o);
  ASSERT_FALSE(refusedAtOpen.ok());
  EXPECT_NE(refusedAtOpen.error().Text().find("cannot write in the folder " + o.folder), std::string::npos)
      << refusedAtOpen.error().Text();
  ASSERT_TRUE(makeReadOnly(false));
  if (root) GTEST_SKIP() << "root: a folder made read-only while in use is for a user without root";

  auto s = MustOpen(o);
  common::Error refused;
  auto took = PutUntilRefused(*s, 0, refused, 100);
  ASSERT_TRUE(makeReadOnly(true));
  auto more = PutUntilRefused(*s, 100, refused);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.Text().find(o.folder), std::string::npos) << refused.Text();
  took.insert(took.end(), more.begin(), more.end());
  ASSERT_TRUE(makeReadOnly(false));
  auto after = PutUntilRefused(*s, took.back() + 2, refused, 100);
  ASSERT_EQ(after.size(), 100u) << refused.Text();
  took.insert(took.end(), after.begin(), after.end());
  EXPECT_EQ(Drain(*s), took);
}

TEST_F(SpoolTest, FolderRemovedWhileInUse) {
  auto s = MustOpen(Small());
  common::Error refused;
  PutUntilRefused(*s, 0, refused, 100);
  ASSERT_TRUE(s->Sync().ok());
  (void)s->TakeReports();
  std::filesystem::remove_all(dir_);
  // The batch that meets the removal goes with the folder; the next write makes it again.
  auto took = PutUntilRefused(*s, 100, refused, 2000);
  ASSERT_EQ(took.size(), 2000u) << refused.Text();
  EXPECT_TRUE(AnyContains(s->TakeReports(), "the folder " + dir_ + " was removed"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  auto got = Drain(*s);
  ASSERT_GE(got.size(), 1000u);
  EXPECT_EQ(got, std::vector<uint64_t>(took.end() - ptrdiff_t(got.size()), took.end()));
}

}  // namespace
}  // namespace brisklet::mq::spool
