// The data path's completion of a point: it costs no allocation (the same number of allocations
// per point with one as without, on a queue that delivers at once), and a failure told later is
// logged like a refused write. The binary counts every allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "common/logger.h"
#include "driver/later_failure.h"
#include "mq/memory/memory_queue.h"
#include "sdk/app.h"
#include "support/memory_log.h"

// GCC takes the replacements below for a mismatched pair wherever it inlines an allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace brisklet::driver {
namespace {

TEST(LaterFailureTest, CostsNoAllocationPerPoint) {
  sdk::Config config;
  config.Project = "p1";
  sdk::GroupId group;
  auto queue = std::make_shared<mq::MemoryQueue>(mq::MemoryQueue::Keep::kDiscard);
  sdk::Application app(config, group, queue);
  entity::Point p;
  p.Table = "t1";
  p.ID = "meter-0042";
  entity::Tag tag;
  tag.ID = "temperature";
  p.Fields = {entity::Field{tag, common::Any(21.5)}};
  auto limiter = logger::NewRepeatLimiter(logger::Config{});
  const std::string sender = "192.168.10.20:50000";
  size_t failed = 0;
  auto count = [&](bool withCompletion) -> uint64_t {
    for (int i = 0; i < 100; ++i) failed += app.WritePoints(p) ? 1 : 0;  // warm: per-thread buffers
    const uint64_t before = allocations.load();
    for (int i = 0; i < 1000; ++i) {
      if (withCompletion) {
        failed += app.WritePoints(p, mq::Completion(LaterFailure(sender, p, limiter))) ? 1 : 0;
      } else {
        failed += app.WritePoints(p) ? 1 : 0;
      }
    }
    return allocations.load() - before;
  };
  const uint64_t without = count(false);
  const uint64_t with = count(true);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(with, without);
}

// A queue that gives many points up at once (an outage outlasting its buffer) does not write a
// line per point: the lines go through the data path's repeat limiter, as refused writes do.
TEST(LaterFailureTest, ManyFailuresToldLaterAreRepeatLimited) {
  testsupport::MemoryLog log(logger::kLevelWarn);
  logger::Config cfg;
  cfg.repeatBurst = 5;
  auto limiter = logger::NewRepeatLimiter(cfg);
  entity::Point p;
  p.ID = "meter-0042";
  p.Table = "t1";
  p.UnixTime = 1700000000123;
  for (int i = 0; i < 100; ++i) {
    mq::Completion done(LaterFailure("192.168.10.20:50000", p, limiter));
    done(common::Error::New("AMQP 消息缓冲已满, 消息已丢弃"));
  }
  size_t lines = 0;
  for (const auto& l : log.Lines()) {
    if (l.msg.rfind("发送实时数据失败, remoteAddr = 192.168.10.20:50000, point = ", 0) != 0) continue;
    ++lines;
    EXPECT_NE(l.msg.find("meter-0042"), std::string::npos) << l.msg;
    EXPECT_NE(l.msg.find("AMQP 消息缓冲已满"), std::string::npos) << l.msg;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u);
}

}  // namespace
}  // namespace brisklet::driver
