// What watching the data path costs it in allocations, once warm: none per datagram for the device
// view, none for a datagram that no open tap's filter takes, and none for one a tap takes once its
// ring's slots have their capacity (the tap's JSON is made by its reader). The binary counts every
// allocation of the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "driver/debug/device_view.h"
#include "driver/debug/tap.h"

// GCC takes the replacements below for a mismatched pair wherever it inlines an allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
thread_local uint64_t allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brisklet::driver::debug {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<DeviceMgr> Devices(size_t n) {
  Model table;
  table.Id = "sensors";
  for (size_t i = 0; i < n; ++i) {
    Device d;
    d.Id = "meter-" + std::to_string(i);
    d.ModelId = "sensors";
    d.Config.Settings.CustomId = "dev" + std::to_string(i);
    table.Devices.push_back(d);
  }
  std::vector<Model> models;
  models.push_back(std::move(table));
  return BuildDeviceMgr(common::Context::Background(), std::move(models));
}

// The outcome a pipeline hands its observers for datagram `n`: made outside the count, as the
// pipeline makes it whether watched or not.
class Traffic {
 public:
  Traffic() {
    sender_.ip = "fe80::1234:5678:9abc:def0";
    sender_.port = 40000;
    sender_.text = "[fe80::1234:5678:9abc:def0]:40000";
  }
  DatagramOutcome& Next(size_t n) {
    const size_t device = n % 16;
    o_.Clear();
    o_.time = std::chrono::system_clock::time_point(1700000000000ms + std::chrono::milliseconds(n));
    o_.sender = &sender_;
    bytes_.assign(11, static_cast<uint8_t>(n));
    o_.data = bytes_;
    ParseResult r;
    r.ID = "dev" + std::to_string(device);
    r.Values = common::Any(common::Any::Map{{"temp", common::Any(21.5)}, {"raw", common::Any("aa00000001")}});
    o_.records.push_back(std::move(r));
    entity::Point p;
    p.ID = "meter-" + std::to_string(device);
    p.Table = "sensors";
    entity::Tag temp, raw;
    temp.ID = "temp";
    temp.Name = "temperature";
    raw.ID = "raw";
    raw.Name = "raw frame";
    p.Fields.push_back(entity::Field{temp, common::Any(21.5)});
    p.Fields.push_back(entity::Field{raw, common::Any("aa00000001")});
    o_.points.push_back(std::move(p));
    o_.written.push_back(true);
    return o_;
  }

 private:
  UdpAddr sender_;
  std::vector<uint8_t> bytes_;
  DatagramOutcome o_;
};

// Allocations `observer` made in its Handled over `count` datagrams, after `warm` of them.
uint64_t Allocations(DatagramObserver& observer, size_t warm, size_t count,
                     const std::function<void()>& between = {}) {
  Traffic traffic;
  for (size_t n = 0; n < warm; ++n) observer.Handled(traffic.Next(n));
  if (between) between();
  uint64_t total = 0;
  for (size_t n = warm; n < warm + count; ++n) {
    DatagramOutcome& o = traffic.Next(n);
    const uint64_t before = allocations;
    observer.Handled(o);
    total += allocations - before;
  }
  return total;
}

TEST(ObserverAllocations, TheDeviceViewAllocatesNothingPerDatagramOnceWarm) {
  auto devices = Devices(16);
  DeviceView view(devices, "p1", 4 << 20);
  EXPECT_EQ(Allocations(view, 16 * DeviceView::kOutcomes * 2, 1000), 0u);
}

// At fleet size most devices have not sent yet: they must cost the view a few fixed-size arrays,
// not blocks of their own.
TEST(ObserverAllocations, AViewOfDevicesThatNeverSentAllocatesNothingPerDevice) {
  auto devices = Devices(10000);
  const uint64_t before = allocations;
  auto view = std::make_unique<DeviceView>(devices, "p1", 4 << 20);
  EXPECT_LT(allocations - before, 2 * DeviceView::kUnknownSenders);
}

TEST(ObserverAllocations, ATapAllocatesNothingForADatagramItsFilterLeavesOut) {
  auto hub = TapHub::New(4, "p1");
  auto byDevice = hub->Open({"meter-99", "", TapFilter::Outcome::kAll});
  auto bySender = hub->Open({"", "fe80::1234:5678:9abc:def1", TapFilter::Outcome::kAll});
  auto failedOnly = hub->Open({"", "", TapFilter::Outcome::kFailed});
  EXPECT_EQ(Allocations(*hub, 10, 1000), 0u);
}

TEST(ObserverAllocations, ATapAllocatesNothingForADatagramItTakesOnceItsSlotsAreWarm) {
  auto hub = TapHub::New(1, "p1");
  auto tap = hub->Open({"meter-3", "", TapFilter::Outcome::kAll});
  std::vector<std::string> lines;
  uint64_t dropped = 0;
  // Two rounds of the ring, read in between: every slot has held a datagram.
  const size_t warm = 16 * Tap::kQueueLines;
  EXPECT_EQ(Allocations(*hub, warm, 16 * (Tap::kQueueLines / 2), [&] { tap->Take(lines, dropped, 0ms); }), 0u);
  tap->Take(lines, dropped, 0ms);
  EXPECT_EQ(lines.size(), Tap::kQueueLines / 2);
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace brisklet::driver::debug
