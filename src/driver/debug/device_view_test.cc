/*
 * Drives the view through its public calls and checks the JSON and the eviction counters. A feeder
 * plays the pipeline: it fills one reused outcome and hands it to Handled, with times counted from
 * a fixed start so that expected timestamps are exact. The tests cover how long failures survive,
 * the byte bound, the pool of unknown senders, filters and sorting, and devices that have not
 * sent.
 */
#include "driver/debug/device_view.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"
#include "common/metrics.h"

namespace brisklet::driver::debug {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DeviceMgr> Devices(size_t n) {
  Model table;
  table.Id = "sensors";
  for (size_t i = 0; i < n; ++i) {
    Device d;
    d.Id = "dev-" + std::to_string(i);
    d.ModelId = "sensors";
    d.Config.Settings.CustomId = "s" + std::to_string(i);
    table.Devices.push_back(d);
  }
  std::vector<Model> models;
  models.push_back(std::move(table));
  return BuildDeviceMgr(common::Context::Background(), std::move(models));
}

// The counters belong to the process and outlive a test, so tests compare a value taken before
// with one taken after.
uint64_t Evicted(const char* kept) {
  return metrics::Process()
      .GetCounter("brisklet_device_view_evictions_total", "", {{"kept", kept}})
      .Value();
}

// Feeds the view one datagram of device `i` at `time`: a point when `ok`, else a handler error.
class Feeder {
 public:
  explicit Feeder(DeviceView& view) : view_(view) {}
  void Send(size_t i, bool ok, std::chrono::system_clock::time_point time, const std::string& sender = "") {
    sender_.text = sender.empty() ? "127.0.0.1:" + std::to_string(40000 + i) : sender;
    // Needed on each send, because Handled leaves the previous contents of a reused slot in the
    // outcome.
    o_.Clear();
    o_.time = time;
    o_.sender = &sender_;
    // 300 bytes are more than kKeptBytes (256), so the stored data is cut while "size" still
    // reports 300.
    bytes_.assign(300, static_cast<uint8_t>(i));
    o_.data = bytes_;
    if (ok) {
      entity::Point p;
      p.ID = "dev-" + std::to_string(i);
      p.Table = "sensors";
      entity::Field f;
      f.Tag.ID = "t";
      f.Value = common::Any(21.5);
      p.Fields.push_back(f);
      o_.points.push_back(p);
      o_.written.push_back(true);
    } else {
      o_.error = common::Error::New("执行数据处理脚本失败, boom");
    }
    view_.Handled(o_);
  }

 private:
  DeviceView& view_;
  UdpAddr sender_;
  std::vector<uint8_t> bytes_;
  DatagramOutcome o_;
};

// EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
// returns a value. A parse failure is reported and an empty document returned.
json::Doc Json(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? *doc : json::Doc();
}

TEST(DeviceView, AFailureStaysThroughMuchLaterTrafficAndTheBoundHolds) {
  auto devices = Devices(200);
  const size_t bound = 64 * 1024;
  DeviceView view(devices, "default", bound);
  Feeder feed(view);
  const auto t0 = std::chrono::system_clock::time_point(1700000000000ms);
  // dev-0 sends once, it fails, and an hour later it has said nothing more.
  feed.Send(0, true, t0, "127.0.0.1:40000");
  // Attributed to dev-0 through the address the success above tied to it; without that success it
  // would be filed under an unknown sender.
  feed.Send(0, false, t0 + 1s, "127.0.0.1:40000");
  const uint64_t outcomesBefore = Evicted("outcome");
  // Days of traffic of every other device, far more than the bound keeps.
  for (int round = 0; round < 50; ++round) {
    // 50 rounds of 199 devices leave dev-0 least recently seen, so each sweep starts with it. Its
    // success goes early, but its failure is at risk only in the last pass.
    for (size_t i = 1; i < 200; ++i) feed.Send(i, true, t0 + std::chrono::hours(1 + round));
    EXPECT_LE(view.bytes(), bound);
  }
  EXPECT_GT(Evicted("outcome"), outcomesBefore);
  auto text = view.DeviceJson("dev-0");
  ASSERT_TRUE(text);
  json::Doc doc = Json(*text);
  ASSERT_EQ(doc["recentFailures"].size(), 1u) << *text;
  EXPECT_EQ(doc["recentFailures"][0]["error"], "执行数据处理脚本失败, boom");
  EXPECT_EQ(doc["lastFailure"]["time"], 1700000001000);
  EXPECT_EQ(doc["recentFailures"][0]["size"], 300);
  // 256 kept bytes give 256 * 3 - 1 = 767 characters.
  EXPECT_EQ(doc["recentFailures"][0]["data"].get<std::string>().size(), DeviceView::kKeptBytes * 3 - 1);
}

TEST(DeviceView, OnlyNewerFailuresOfTheDeviceReplaceAFailure) {
  auto devices = Devices(2);
  DeviceView view(devices, "default", 4 << 20);
  Feeder feed(view);
  const auto t0 = std::chrono::system_clock::time_point(1700000000000ms);
  feed.Send(0, true, t0, "127.0.0.1:40000");
  // Five failures at seconds 1 to 5 go into a ring of four, leaving 2 to 5. The traffic of dev-1
  // in between must not push any of them out. With the opening success dev-0 has 6 datagrams.
  for (size_t k = 0; k < DeviceView::kFailures + 1; ++k) {
    feed.Send(0, false, t0 + std::chrono::seconds(1 + k), "127.0.0.1:40000");
    for (int j = 0; j < 20; ++j) feed.Send(1, true, t0 + std::chrono::seconds(1 + k));
  }
  json::Doc doc = Json(*view.DeviceJson("dev-0"));
  const json::Doc& failures = doc["recentFailures"];
  ASSERT_EQ(failures.size(), DeviceView::kFailures);
  // Newest first; the very first failure is the one replaced.
  EXPECT_EQ(failures[0]["time"], 1700000000000 + 1000 * int64_t(DeviceView::kFailures + 1));
  EXPECT_EQ(failures[failures.size() - 1]["time"], 1700000002000);
  EXPECT_EQ(failures[0]["ok"], false);
  EXPECT_EQ(doc["datagrams"], DeviceView::kFailures + 2);
}

TEST(DeviceView, UnknownSendersAreBoundedAndTheirReplacementCounted) {
  auto devices = Devices(1);
  DeviceView view(devices, "default", 4 << 20);
  Feeder feed(view);
  const uint64_t before = Evicted("sender");
  const auto t0 = std::chrono::system_clock::time_point(1700000000000ms);
  // No datagram here made a point, so none of these addresses belongs to dev-0. The first 64
  // senders fill the pool and the other 36 replace the oldest, 0 to 35, which leaves 36 to 99.
  for (int i = 0; i < 100; ++i) feed.Send(0, false, t0 + std::chrono::seconds(i), "10.0.0." + std::to_string(i) + ":9");
  DeviceView::Query q;
  q.unknown = true;
  json::Doc doc = Json(view.ListJson(q));
  EXPECT_EQ(doc["count"], DeviceView::kUnknownSenders);
  EXPECT_EQ(Evicted("sender") - before, 100 - DeviceView::kUnknownSenders);
  // The newest stay: the first senders were replaced.
  EXPECT_FALSE(view.DeviceJson("10.0.0.0:9"));
  EXPECT_TRUE(view.DeviceJson("10.0.0.99:9"));
}

TEST(DeviceView, ListFiltersAndSorts) {
  auto devices = Devices(3);
  DeviceView view(devices, "default", 4 << 20);
  Feeder feed(view);
  const auto t0 = std::chrono::system_clock::time_point(1700000000000ms);
  feed.Send(2, true, t0);
  feed.Send(1, true, t0 + 1s);
  // Gives dev-1 both the latest time and the only failure, so it comes first in either of those
  // sorts.
  feed.Send(1, false, t0 + 2s, "127.0.0.1:40001");
  auto ids = [&](DeviceView::Query q) {
    std::vector<std::string> out;
    json::Doc doc = Json(view.ListJson(q));
    for (const json::Doc& row : doc["devices"]) out.push_back(row["id"].get<std::string>());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"dev-0", "dev-1", "dev-2"}));
  EXPECT_EQ(ids({.failed = true}), (V{"dev-1"}));
  // Matches by name: "s2" occurs in no id.
  EXPECT_EQ(ids({.q = "s2"}), (V{"dev-2"}));
  // dev-0 has not sent and sorts last, so the limit of 2 cuts it.
  EXPECT_EQ(ids({.sort = DeviceView::Sort::kLastSeen, .limit = 2}), (V{"dev-1", "dev-2"}));
  EXPECT_EQ(ids({.sort = DeviceView::Sort::kFailures, .limit = 1}), (V{"dev-1"}));
}

TEST(DeviceView, ADeviceThatNeverSentIsListedFromTheRegistryAndOnceWhenItHas) {
  auto devices = Devices(3);
  DeviceView view(devices, "default", 4 << 20);
  Feeder feed(view);
  const auto t0 = std::chrono::system_clock::time_point(1700000000000ms);
  feed.Send(1, true, t0);
  json::Doc list = Json(view.ListJson({}));
  ASSERT_EQ(list["count"], 3) << list;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list["devices"][i]["id"], "dev-" + std::to_string(i));
    EXPECT_EQ(list["devices"][i]["name"], "s" + std::to_string(i));
    // Only dev-1 has an entry; the zeros of the other two come from rows built from the registry.
    EXPECT_EQ(list["devices"][i]["datagrams"], i == 1 ? 1 : 0);
  }
  EXPECT_TRUE(list["devices"][0]["lastSeen"].is_null());
  DeviceView::Query byName;
  byName.q = "s2";
  json::Doc found = Json(view.ListJson(byName));
  ASSERT_EQ(found["count"], 1);
  EXPECT_EQ(found["devices"][0]["id"], "dev-2");

  auto text = view.DeviceJson("dev-2");
  ASSERT_TRUE(text);
  json::Doc doc = Json(*text);
  EXPECT_EQ(doc["name"], "s2");
  EXPECT_EQ(doc["datagrams"], 0);
  EXPECT_EQ(doc["outcomes"].size(), 0u);
  EXPECT_EQ(doc["recentFailures"].size(), 0u);
  // Neither registered nor the address of an unknown sender, so there is no document, unlike the
  // silent but registered dev-2.
  EXPECT_FALSE(view.DeviceJson("dev-3"));
}

}  // namespace
}  // namespace brisklet::driver::debug
