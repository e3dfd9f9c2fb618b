/*
 * Checks the readings against the live process rather than fixed text: descriptors opened between
 * two readings must show up as the difference, and the other values must lie within plausible
 * bounds. A second test registers the series in a registry of its own and inspects the exported
 * text.
 */
#include "common/proc_self.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

namespace brisklet::metrics {
namespace {

TEST(ProcSelf, ReadsThisProcess) {
  auto before = ReadProcSelf();
  ASSERT_TRUE(before);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto after = ReadProcSelf();
  // Closed before the assertion, which returns from the test on failure and would leave them open.
  for (int fd : fds) close(fd);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->openFds, before->openFds + 8);
  EXPECT_GE(after->maxFds, after->openFds);
  EXPECT_GT(after->residentBytes, 1 << 20);
  EXPECT_GE(after->virtualBytes, after->residentBytes);
  EXPECT_GE(after->cpuSeconds, before->cpuSeconds);
  // Started within the test program's life, at a resolution of clock ticks.
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(after->startTimeSeconds, now + 1);
  EXPECT_GT(after->startTimeSeconds, now - 3600);
}

TEST(ProcSelf, SeriesUnderTheConventionalNames) {
  Registry registry;
  RegisterProcSelfSeries(registry);
  const std::string text = registry.Text();
  for (const char* family : {"# TYPE process_cpu_seconds_total counter", "# TYPE process_resident_memory_bytes gauge",
                             "# TYPE process_virtual_memory_bytes gauge", "# TYPE process_start_time_seconds gauge",
                             "# TYPE process_open_fds gauge", "# TYPE process_max_fds gauge"}) {
    EXPECT_NE(text.find(family), std::string::npos) << family << "\n" << text;
  }
  // A failed read is exported as NaN, so its absence shows that the callbacks got values.
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
}

}  // namespace
}  // namespace brisklet::metrics
