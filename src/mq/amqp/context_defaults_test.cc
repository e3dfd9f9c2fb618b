/*
 * Wraps a recording queue in ContextDefaults, makes calls through the wrapper and checks which
 * "exchange" and "queue" values reached the inner queue.
 */
#include "mq/amqp/context_defaults.h"

#include <gtest/gtest.h>

namespace brisklet::mq::amqp {
namespace {

// Records the context values each call saw.
class Recorder : public MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  Error Consume(const Context& ctx, const Segments&, int, Handler) override {
    seen(ctx);
    return {};
  }
  using MQ::Publish;
  Error Publish(const Context& ctx, const Segments&, std::span<const uint8_t>, Completion done) override {
    seen(ctx);
    // Answered before returning, so a caller waiting on the completion is not left hanging.
    done.Delivered();
    return {};
  }
  Error UnSubscription(const Context& ctx, const Segments&) override {
    seen(ctx);
    return {};
  }
  // Values of the latest call only; nullopt means the context carried no such name, which differs
  // from an empty string.
  std::optional<std::string> exchange, queue;

 private:
  void seen(const Context& ctx) {
    exchange = ctx.Named("exchange");
    queue = ctx.Named("queue");
  }
};

TEST(ContextDefaultsTest, AddsConfiguredNamesWhereTheContextHasNone) {
  auto rec = std::make_shared<Recorder>();
  ContextDefaults q(rec, "points", "driver-q");
  ASSERT_FALSE(q.Publish(Context::Background(), {"data", "p"}, {}));
  EXPECT_EQ(rec->exchange, "points");
  EXPECT_EQ(rec->queue, "driver-q");

  // A caller's own values win.
  auto ctx = Context::Background().WithNamed("exchange", "other").WithNamed("queue", "q2");
  // The recorder ignores the split count and never calls the handler, so -1 and nullptr do here.
  ASSERT_FALSE(q.Consume(ctx, {"a"}, -1, nullptr));
  EXPECT_EQ(rec->exchange, "other");
  EXPECT_EQ(rec->queue, "q2");
}

TEST(ContextDefaultsTest, EmptySettingsAddNothing) {
  auto rec = std::make_shared<Recorder>();
  ContextDefaults q(rec, "", "");
  ASSERT_FALSE(q.Publish(Context::Background(), {"data"}, {}));
  // Tests for absence, not emptiness: Rabbit::Publish reports "context exchange not found" only
  // when the value is missing, so an empty string filled in would get past that check.
  EXPECT_FALSE(rec->exchange);
  EXPECT_FALSE(rec->queue);
}

}  // namespace
}  // namespace brisklet::mq::amqp
