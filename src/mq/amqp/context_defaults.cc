/*
 * Wraps another MQ and completes the context of Consume, Publish and UnSubscription with a default
 * exchange and queue before forwarding the call to inner_.
 */
#include "mq/amqp/context_defaults.h"

namespace brisklet::mq::amqp {

ContextDefaults::ContextDefaults(std::shared_ptr<MQ> inner, std::string exchange, std::string queue)
    : inner_(std::move(inner)), exchange_(std::move(exchange)), queue_(std::move(queue)) {}

Context ContextDefaults::Fill(const Context& ctx) const {
  Context out = ctx;
  // A name already in the caller's context wins, and an empty default adds nothing, leaving the
  // choice to inner_.
  if (!exchange_.empty() && !ctx.Named("exchange")) out = out.WithNamed("exchange", exchange_);
  if (!queue_.empty() && !ctx.Named("queue")) out = out.WithNamed("queue", queue_);
  return out;
}

void ContextDefaults::Callback(std::shared_ptr<mq::Callback> cb) { inner_->Callback(std::move(cb)); }

Error ContextDefaults::Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) {
  return inner_->Consume(Fill(ctx), segments, splitN, std::move(handler));
}

Error ContextDefaults::Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                              Completion done) {
  return inner_->Publish(Fill(ctx), segments, payload, std::move(done));
}

// Filled as in Consume, so a subscription made under the default names is ended under the same
// ones.
Error ContextDefaults::UnSubscription(const Context& ctx, const Segments& segments) {
  return inner_->UnSubscription(Fill(ctx), segments);
}

}  // namespace brisklet::mq::amqp
