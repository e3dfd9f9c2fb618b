/*
 * Checks the registry's printed text, the identity of its series, counting from several threads
 * and number formatting. The registry tests each build their own Registry instead of using
 * Process(), so exact text and totals do not depend on what other code recorded. Inputs sit on the
 * edges: a sample equal to a bucket bound, text that needs escaping, a fraction that needs sixteen
 * digits.
 */
#include "common/metrics.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace brisklet::metrics {
namespace {

TEST(Metrics, ExpositionTextOfEveryType) {
  Registry r;
  r.GetCounter("demo_points_total", "Points.\nSecond line \\ kept.", {{"transport", "mqtt"}}).Inc(3);
  r.GetCounter("demo_points_total", "ignored: the first help stays", {{"transport", "ka\"f\nka"}}).Inc();
  r.GetGauge("demo_vms", "VMs.").Set(-2);
  r.SetGaugeFunc("demo_connected", "Connected.", {}, [] { return 1.0; });
  r.SetCounterFunc("demo_reconnects_total", "Reconnects.", {}, [] { return 7.0; });
  Histogram& h = r.GetHistogram("demo_seconds", "Time.", {0.001, 0.5});
  h.ObserveNanos(1'000'000);    // on the first bound: counted in it
  h.ObserveNanos(250'000'000);  // 0.25 s
  // Above both bounds, so only +Inf gains it: the cumulative counts are 1, 2 and 3, and the sum is
  // 0.001 + 0.25 + 2 = 2.251 s.
  h.ObserveNanos(2'000'000'000);

  // Families print in name order, not in the order created above, and the label starting with "ka"
  // sorts before "mqtt".
  EXPECT_EQ(r.Text(),
            "# HELP demo_connected Connected.\n"
            "# TYPE demo_connected gauge\n"
            "demo_connected 1\n"
            "# HELP demo_points_total Points.\\nSecond line \\\\ kept.\n"
            "# TYPE demo_points_total counter\n"
            "demo_points_total{transport=\"ka\\\"f\\nka\"} 1\n"
            "demo_points_total{transport=\"mqtt\"} 3\n"
            "# HELP demo_reconnects_total Reconnects.\n"
            "# TYPE demo_reconnects_total counter\n"
            "demo_reconnects_total 7\n"
            "# HELP demo_seconds Time.\n"
            "# TYPE demo_seconds histogram\n"
            "demo_seconds_bucket{le=\"0.001\"} 1\n"
            "demo_seconds_bucket{le=\"0.5\"} 2\n"
            "demo_seconds_bucket{le=\"+Inf\"} 3\n"
            "demo_seconds_sum 2.251\n"
            "demo_seconds_count 3\n"
            "# HELP demo_vms VMs.\n"
            "# TYPE demo_vms gauge\n"
            "demo_vms -2\n");
}

TEST(Metrics, SameSeriesSameObjectAndOneTypePerName) {
  Registry r;
  Counter& a = r.GetCounter("x_total", "X.", {{"k", "v"}});
  EXPECT_EQ(&a, &r.GetCounter("x_total", "X.", {{"k", "v"}}));
  EXPECT_NE(&a, &r.GetCounter("x_total", "X.", {{"k", "w"}}));
  // The type belongs to the name, so this throws although no series without labels exists yet.
  EXPECT_THROW(r.GetGauge("x_total", "X."), std::logic_error);
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  Registry r;
  Counter& c = r.GetCounter("c_total", "C.");
  Histogram& h = r.GetHistogram("h_seconds", "H.", {1});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        c.Inc();
        h.ObserveNanos(10);
      }
    });
  }
  // Joining makes every relaxed add visible to the reads below: 4 threads times 100000 rounds.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 400000u);
  EXPECT_EQ(h.Read().cumulative.back(), 400000u);
}

TEST(Metrics, SampleText) {
  struct Case {
    double v;
    const char* want;
  };
  // 0 and -4 take the whole-number path; 2.5e-5 needs two digits to read back unchanged, and 1.0 /
  // 3 needs sixteen.
  for (const Case& c : {Case{0, "0"}, Case{12345678, "12345678"}, Case{0.1, "0.1"}, Case{2.5e-5, "2.5e-05"},
                        Case{1.0 / 3, "0.3333333333333333"}, Case{-4, "-4"}}) {
    EXPECT_EQ(SampleText(c.v), c.want) << c.v;
  }
}

}  // namespace
}  // namespace brisklet::metrics
