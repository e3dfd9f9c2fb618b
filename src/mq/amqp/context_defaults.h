// A queue that fills in the AMQP context values "exchange" and "queue" from the settings when the
// caller's context has none, so the application's publishers (which know nothing of AMQP) reach
// the configured exchange. Values the caller sets win.
#pragma once

#include <memory>
#include <string>

#include "mq/mq.h"

namespace brisklet::mq::amqp {

class ContextDefaults : public MQ {
 public:
  ContextDefaults(std::shared_ptr<MQ> inner, std::string exchange, std::string queue);

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  Error Consume(const Context& ctx, const Segments& segments, int splitN, Handler handler) override;
  using MQ::Publish;
  Error Publish(const Context& ctx, const Segments& segments, std::span<const uint8_t> payload,
                Completion done) override;
  Error UnSubscription(const Context& ctx, const Segments& segments) override;
  ConnectionState Connection() const override { return inner_->Connection(); }

  // The context with the configured values added where it has none.
  Context Fill(const Context& ctx) const;

 private:
  std::shared_ptr<MQ> inner_;
  std::string exchange_;
  std::string queue_;
};

}  // namespace brisklet::mq::amqp
