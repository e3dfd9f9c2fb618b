// Trim against the real kernel: which mappings lose their resident pages, and that no written
// byte is lost.
#include "common/working_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace brisklet::common::workingset {
namespace {

constexpr size_t kSize = 256 * 1024;

// Rss of the mapping that starts at `at`, in KiB; -1 when there is none.
long RssKiB(const void* at) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)));
  while (std::getline(in, line)) {
    if (line.rfind(head, 0) == 0) {
      inside = true;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::atol(line.c_str() + 4);
    }
  }
  return -1;
}

class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/working-set-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(write(fd_, data.data(), kSize), static_cast<ssize_t>(kSize));
  }
  ~TempFile() { close(fd_); }
  char* Map(int prot) {
    void* p = mmap(nullptr, kSize, prot, MAP_PRIVATE, fd_, 0);
    EXPECT_NE(p, MAP_FAILED);
    return static_cast<char*>(p);
  }

 private:
  int fd_ = -1;
};

TEST(WorkingSet, DropsCleanFilePagesAndKeepsWrittenOnes) {
  TempFile file;
  char* clean = file.Map(PROT_READ);
  char* written = file.Map(PROT_READ | PROT_WRITE);
  char* writable = file.Map(PROT_READ | PROT_WRITE);
  volatile char sink = 0;
  for (size_t i = 0; i < kSize; i += 4096) sink = static_cast<char>(sink + clean[i] + written[i] + writable[i]);
  written[4096] = 'w';
  writable[4096] = 'v';
  // Written, then made read-only: its own page must survive (a relocated library's data looks so).
  ASSERT_EQ(mprotect(written, kSize, PROT_READ), 0);
  ASSERT_GT(RssKiB(clean), 0);

  Trimmed t = Trim();
  EXPECT_GE(t.mappings, 1u);
  EXPECT_GE(t.fileBytes, kSize);
  EXPECT_EQ(RssKiB(clean), 0);
  EXPECT_GT(RssKiB(written), 0);
  EXPECT_GT(RssKiB(writable), 0);

  // Every byte reads as before.
  size_t differ = 0;
  for (size_t i = 0; i < kSize; ++i) {
    char want = static_cast<char>(i * 7);
    differ += (clean[i] != want) + (i != 4096 && written[i] != want) + (i != 4096 && writable[i] != want);
  }
  EXPECT_EQ(differ, 0u);
  EXPECT_EQ(written[4096], 'w');
  EXPECT_EQ(writable[4096], 'v');
  for (char* p : {clean, written, writable}) munmap(p, kSize);
}

}  // namespace
}  // namespace brisklet::common::workingset
