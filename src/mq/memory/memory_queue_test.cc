/*
 * Checks that the queue keeps accepted messages in order with their payload and context, returns
 * the set error while failing, and loses no count under concurrent publishing.
 */
#include "mq/memory/memory_queue.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>

namespace brisklet::mq {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MemoryQueue, KeepsMessagesInOrderWithTheirContextAndFailsWhenTold) {
  MemoryQueue q;
  Context ctx = Context::Background().WithValue(common::CtxKey::Module, "m");
  ASSERT_FALSE(q.Publish(ctx, {"data", "a"}, Bytes("1")));
  q.FailWith(Error::New("down"));
  EXPECT_EQ(q.Publish(ctx, {"data", "b"}, Bytes("2")).Text(), "down");
  q.SetFailing(true);
  EXPECT_EQ(q.Publish(ctx, {"data", "b"}, Bytes("2")).Text(), "broker unreachable");
  q.SetFailing(false);
  // The length is given because the literal's first byte is NUL; without it the view would be
  // empty.
  ASSERT_FALSE(q.Publish(Context::Background(), {"data", "c"}, Bytes(std::string_view("\0\xff", 2))));

  auto all = q.Messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].segments, (Segments{"data", "a"}));
  EXPECT_EQ(all[0].payload, "1");
  EXPECT_EQ(all[0].ctx.Value(common::CtxKey::Module), "m");
  EXPECT_EQ(all[1].payload, std::string("\0\xff", 2));
  // Four publishes were tried, and the two refused ones are not counted.
  EXPECT_EQ(q.Published(), 2u);

  EXPECT_EQ(q.Take().size(), 2u);
  EXPECT_TRUE(q.Take().empty());
}

TEST(MemoryQueue, DiscardingQueueOnlyCountsAcrossThreads) {
  MemoryQueue q(MemoryQueue::Keep::kDiscard);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)q.Publish(Context::Background(), {"x"}, Bytes("v"));
    });
  // Joined first, as the counter is read relaxed: only after every thread has ended must it show 4
  // * 1000.
  for (auto& t : ts) t.join();
  EXPECT_EQ(q.Published(), 4000u);
  EXPECT_TRUE(q.Messages().empty());
}

}  // namespace
}  // namespace brisklet::mq
