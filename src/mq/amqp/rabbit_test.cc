// The AMQP transport against a real rabbitmq-server started for this test binary.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "common/logger.h"
#include "mq/amqp/rabbit.h"
#include "mq/factory/factory.h"
#include "support/mq_inbox.h"
#include "support/rabbitmq.h"

namespace brisklet::mq::amqp {
namespace {

using namespace std::chrono_literals;
using testsupport::MqInbox;
using testsupport::RabbitMQ;

// An amqp_bytes_t is a pointer with a length and no terminating zero, so the length has to be
// passed on. The copy matters too: the bytes belong to rabbitmq-c and are reused once its buffers
// are released.
std::string Str(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A message as the broker holds it, read with a plain rabbitmq-c client.
struct Got {
  // Owned copies, filled by Probe::Get before it gives the library's memory back, so a Got stays
  // valid after further calls on the probe.
  std::string exchange, routingKey, contentType, body;
  uint8_t deliveryMode = 0;
  // The presence bits as received: a property whose bit is missing keeps its default here, and a
  // test can compare the whole set to prove that nothing else was sent.
  amqp_flags_t flags = 0;
};

// An independent AMQP client: sets up queues the adapter's messages are routed to and reads them
// back with basic.get, properties included.
class Probe {
 public:
  // Connects and opens channel 1, the one channel every other method uses. Failures are thrown, so
  // a test never goes on with a half-open probe.
  explicit Probe(const RabbitMQ& b) {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(s, "127.0.0.1", b.port()) != AMQP_STATUS_OK) throw std::runtime_error("probe connect");
    // The zero after the frame size asks for no heartbeats. The probe only touches its socket
    // inside a call, so with heartbeats on it would be dropped in tests that leave it idle for
    // seconds.
    auto r = amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user().c_str(),
                        b.password().c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("probe login");
    amqp_channel_open(conn_, 1);
    Check("channel");
  }
  ~Probe() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }

  void DeclareTopicExchange(const std::string& name) { DeclareExchange(name, "topic", true); }
  // The kind and the durable flag are part of the exchange's identity for the broker: declaring an
  // existing name with other values is refused with a channel error, which Check turns into an
  // exception.
  void DeclareExchange(const std::string& name, const std::string& kind, bool durable) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(kind.c_str()), 0,
                          durable ? 1 : 0, 0, 0, amqp_empty_table);
    Check("exchange.declare");
  }
  // A fresh server-named queue bound to `exchange` with `key`.
  std::string BoundQueue(const std::string& exchange, const std::string& key) {
    // The empty name lets the broker choose one. The last two flags make the queue exclusive and
    // auto-delete: only this connection can use it and it vanishes with the probe, so the probe
    // must live until the messages are read.
    auto* ok = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    Check("queue.declare");
    // Copied before the bind below, because the reply belongs to the connection's buffers. Check
    // has to come before this line as well: a failed declaration returns a null pointer.
    std::string q = Str(ok->queue);
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(q.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    Check("queue.bind");
    return q;
  }
  // Takes one message off the queue, or returns nullopt when it is empty. The message arrives in
  // two steps, first the get-ok method with exchange and routing key, then the content with
  // properties and body; both must be read before the next call on the channel.
  std::optional<Got> Get(const std::string& queue) {
    // The final 1 is no-ack: the broker forgets the message as it hands it over. Successive calls
    // therefore walk through the queue in order and never see the same message twice.
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("basic.get");
    if (r.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Got g;
    g.exchange = Str(ok->exchange);
    g.routingKey = Str(ok->routing_key);
    amqp_message_t msg;
    if (amqp_read_message(conn_, 1, &msg, 0).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("read");
    // A property's field has meaning only if its flag is set, hence the test of each bit before
    // the field is read.
    g.flags = msg.properties._flags;
    if (g.flags & AMQP_BASIC_CONTENT_TYPE_FLAG) g.contentType = Str(msg.properties.content_type);
    if (g.flags & AMQP_BASIC_DELIVERY_MODE_FLAG) g.deliveryMode = msg.properties.delivery_mode;
    g.body = Str(msg.body);
    // The message owns its body and must be destroyed by the caller. The buffers behind the
    // decoded method go only after that, when everything needed has been copied into the result.
    amqp_destroy_message(&msg);
    amqp_maybe_release_buffers(conn_);
    return g;
  }
  // Polls until a message is there (publishing is asynchronous towards the queue).
  std::optional<Got> WaitGet(const std::string& queue, std::chrono::milliseconds timeout = 10s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    // The queue is asked before the clock is looked at, so even a zero timeout makes one attempt.
    // Errors from Get are not retried; they leave as exceptions.
    do {
      if (auto g = Get(queue)) return g;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // With the passive flag (the first 1 after the kind) the broker creates nothing and only answers
  // whether the name exists. If it does not, the broker closes the channel, and this probe is of
  // no further use.
  void DeclarePassive(const std::string& exchange) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 1, 0, 0, 0,
                          amqp_empty_table);
    Check("exchange.declare passive");
  }
  void DeleteExchange(const std::string& name) {
    // The last argument is if-unused; 0 deletes the exchange even while queues are bound to it.
    amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0);
    Check("exchange.delete");
  }
  uint32_t MessageCount(const std::string& queue) {
    // A passive declaration changes nothing, but its reply carries the number of messages ready
    // for delivery. Reading the count this way leaves the messages in place, unlike Get.
    auto* ok = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    Check("queue.declare passive");
    return ok->message_count;
  }

 private:
  // Reads the outcome of the latest synchronous call on the connection, so it must directly follow
  // the call it is meant for. Broker refusals and library errors both end in an exception naming
  // the step.
  void Check(const char* what) {
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(what);
  }
  amqp_connection_state_t conn_;
};

// Leaves the exchange and queue names unset: a test names them in each context or fills in the
// configured exchange itself.
RabbitMQConfig Settings(const RabbitMQ& b) {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = b.port();
  c.Username = b.user();
  c.Password = b.password();
  return c;
}

// A view, not a copy. With a literal argument the temporary string lives until the end of the full
// expression, which covers the Publish call it is passed to but nothing after it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Context WithExchange(const std::string& ex) { return Context::Background().WithNamed("exchange", ex); }

// Callbacks must never be invoked on this transport.
struct CountingCallback : mq::Callback {
  // Atomic, so that a call arriving on one of the adapter's own threads would be counted without a
  // race.
  std::atomic<int> calls{0};
  Error Connect(MQ&) override {
    ++calls;
    return {};
  }
  Error Lost(MQ&) override {
    ++calls;
    return {};
  }
};

// One broker serves the whole suite and durable exchanges outlive the test that made them. Tests
// therefore use names of their own, or declare a shared one such as "points" with identical flags;
// their exclusive queues keep the messages apart.
class RabbitTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { RabbitMQ::Shared(); }
  RabbitMQ& broker() { return RabbitMQ::Shared(); }
};

// Pins down what a message looks like on the broker: exchange, the segments joined by dots as
// routing key, and exactly two properties. The queue is bound before publishing because an
// exchange drops what no queue wants.
TEST_F(RabbitTest, PublishesTransientTextToTheTopicExchange) {
  Probe probe(broker());
  probe.DeclareTopicExchange("points");
  std::string q = probe.BoundQueue("points", "data.p1.t1.d1");

  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE((*r)->Publish(WithExchange("points"), {"data", "p1", "t1", "d1"}, Bytes(R"({"id":"d1"})")));

  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->exchange, "points");
  EXPECT_EQ(g->routingKey, "data.p1.t1.d1");
  EXPECT_EQ(g->deliveryMode, 1);  // transient
  EXPECT_EQ(g->contentType, "text/plain");
  // Compared for equality, not bit by bit, so any additional property such as a timestamp or
  // message id would fail here.
  EXPECT_EQ(g->flags, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);  // nothing else
  EXPECT_EQ(g->body, R"({"id":"d1"})");
  r->reset();
}

TEST_F(RabbitTest, DeclaresTheExchangeBeforeTheFirstPublish) {
  // Nobody declared "fresh-ex": the adapter does (durable topic), so the message is routed.
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  // No queue is bound yet, so the broker drops this message. It is sent to make the adapter
  // declare the exchange; the later binding "data.#" would not match its key either.
  ASSERT_FALSE((*r)->Publish(WithExchange("fresh-ex"), {"warmup"}, Bytes("x")));
  Probe probe(broker());
  probe.DeclareTopicExchange("fresh-ex");  // same kind and flags: accepted by the broker
  std::string q = probe.BoundQueue("fresh-ex", "data.#");
  ASSERT_FALSE((*r)->Publish(WithExchange("fresh-ex"), {"data", "p", "t", "d"}, Bytes("v")));
  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data.p.t.d");
  r->reset();
}

// Any failure of the passive declaration counts as "missing". The probe is built outside the try
// block, so a broker that cannot be reached throws to the caller instead of passing for a deleted
// exchange.
bool ExchangeExists(const RabbitMQ& b, const std::string& name) {
  // A passive declaration of a missing exchange closes the probe's channel: a fresh probe each time.
  Probe p(b);
  try {
    p.DeclarePassive(name);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(RabbitTest, ExchangeDeletedWhileRunningIsDeclaredAgain) {
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  ASSERT_FALSE((*r)->Publish(WithExchange("gone-ex"), {"first"}, Bytes("1")));
  {
    Probe probe(broker());
    probe.DeleteExchange("gone-ex");
  }
  ASSERT_FALSE(ExchangeExists(broker(), "gone-ex"));
  // The broker refuses the next publish by closing the adapter's channel; the adapter opens a new
  // one and declares the exchange again, so publishing recovers by itself.
  bool back = false;
  auto until = std::chrono::steady_clock::now() + 10s;
  // Each round publishes, waits, then looks for the exchange. The result of Publish is ignored
  // because the refusal comes back asynchronously: a publish may succeed locally and still be
  // lost, or fail while the channel is being replaced.
  for (int i = 0; !back && std::chrono::steady_clock::now() < until; ++i) {
    (void)(*r)->Publish(WithExchange("gone-ex"), {"data", std::to_string(i)}, Bytes("x"));
    std::this_thread::sleep_for(100ms);
    back = ExchangeExists(broker(), "gone-ex");
  }
  ASSERT_TRUE(back) << "the exchange was not declared again";
  Probe probe(broker());
  // Bound only after the loop, so the first message read below is the one published next and not
  // one of the attempts.
  std::string q = probe.BoundQueue("gone-ex", "data.#");
  ASSERT_FALSE((*r)->Publish(WithExchange("gone-ex"), {"data", "after"}, Bytes("2")));
  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data.after");
  r->reset();
}

// The binding key depends on the kind: a fanout exchange ignores it, a direct one needs the full
// routing key, and a topic one matches it as a pattern.
struct ExchangeKindCase {
  std::string kind;
  bool durable;
  std::string bindingKey;  // routes data.p1.t1.d1 to the probe's queue
};

TEST_F(RabbitTest, AnExistingExchangeOfAnotherKindIsUsedAsItIs) {
  // The platform may have set the exchange up otherwise than the adapter would: publishing goes
  // to it all the same, and keeps working after the first message.
  const std::vector<ExchangeKindCase> cases = {
      {"fanout", true, ""},
      {"direct", true, "data.p1.t1.d1"},
      {"topic", false, "data.#"},  // a topic exchange with other flags
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.kind + (c.durable ? " durable" : " transient"));
    // A name per case, since the broker would refuse to declare an existing exchange again with
    // another kind.
    const std::string exchange = "kind-ex-" + std::to_string(i);
    Probe probe(broker());
    probe.DeclareExchange(exchange, c.kind, c.durable);
    std::string q = probe.BoundQueue(exchange, c.bindingKey);
    Config cfg;
    cfg.Type = "rabbit";
    cfg.Rabbit = Settings(broker());
    cfg.Rabbit.Exchange = exchange;
    auto r = NewMQ(cfg);
    ASSERT_TRUE(r) << r.error().Text();
    // Two messages, because a channel closed by the broker shows only after the call that caused
    // it: the first publish could succeed and the second fail.
    for (const std::string body : {"first", "second"}) {
      Error e = (*r)->Publish(Context::Background(), {"data", "p1", "t1", "d1"}, Bytes(body));
      ASSERT_FALSE(e) << e.Text();
    }
    for (const std::string body : {"first", "second"}) {
      auto g = probe.WaitGet(q);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->routingKey, "data.p1.t1.d1");
      EXPECT_EQ(g->body, body);
    }
    r->reset();
  }
}

// An unset optional means the value is left out of the context altogether; `error` is the exact
// text expected.
struct MissingCase {
  const char* name;
  bool consume;
  std::optional<std::string> exchange, queue;
  std::string error;
};

TEST_F(RabbitTest, MissingContextValuesFailAndSendNothing) {
  Probe probe(broker());
  probe.DeclareTopicExchange("points");
  // "#" matches every routing key, so a message sent by a call that should have failed would sit
  // in this queue ahead of "after".
  std::string q = probe.BoundQueue("points", "#");
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  // The last case has neither value and expects the queue's error, which fixes the order for
  // Consume: the queue name is checked before the exchange.
  const std::vector<MissingCase> cases = {
      {"publish without exchange", false, std::nullopt, "q1", "context exchange not found"},
      {"consume without queue", true, "points", std::nullopt, "context queue not found"},
      {"consume without exchange", true, std::nullopt, "q1", "context exchange not found"},
      {"consume without either", true, std::nullopt, std::nullopt, "context queue not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = Context::Background();
    if (c.exchange) ctx = ctx.WithNamed("exchange", *c.exchange);
    if (c.queue) ctx = ctx.WithNamed("queue", *c.queue);
    Error e = c.consume ? (*r)->Consume(ctx, {"a"}, -1, [](auto&, auto&, auto) {})
                        : (*r)->Publish(ctx, {"data", "p"}, Bytes("x"));
    EXPECT_EQ(e.Text(), c.error);
  }
  // A channel opened for a failed call does not stay behind: publishing still works.
  ASSERT_FALSE((*r)->Publish(WithExchange("points"), {"after"}, Bytes("ok")));
  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "after");  // the failed publish sent nothing before it
  r->reset();
}

// Covers the binding and the way back: "*" stands for exactly one word, so a.b and a.z match and
// a.b.c does not, and the handler gets the routing key split into its segments.
TEST_F(RabbitTest, ConsumeWithWildcardSplitsTheRoutingKey) {
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  (*r)->Callback(cb);
  MqInbox inbox;
  auto ctx = WithExchange("wild-ex").WithNamed("queue", "wild-q");
  // Consuming comes first because it declares the queue and binds it; anything published earlier
  // would be dropped for want of a queue.
  ASSERT_FALSE((*r)->Consume(ctx, {"a", "*"}, -1, inbox.Handler()));
  ASSERT_FALSE((*r)->Publish(ctx, {"a", "b"}, Bytes("hello")));
  ASSERT_FALSE((*r)->Publish(ctx, {"a", "b", "c"}, Bytes("not routed: * is one word")));
  ASSERT_FALSE((*r)->Publish(ctx, {"a", "z"}, Bytes("second")));
  ASSERT_TRUE(inbox.WaitFor(2));
  // WaitFor returns at the second message. The pause gives a wrongly routed third one time to show
  // up, so that the exact count below means something.
  std::this_thread::sleep_for(200ms);
  const auto got = inbox.Messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].topic, "a.b");
  EXPECT_EQ(got[0].params, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got[0].payload, "hello");
  EXPECT_EQ(got[1].topic, "a.z");
  EXPECT_EQ(cb->calls.load(), 0);
  r->reset();
}

// Sends an empty, a small, a several-frame and again a small body through one consumer. An empty
// body has no body frames at all, and the last message shows that the reader is still in step
// after the large one.
TEST_F(RabbitTest, DeliveriesArriveWholeWhateverTheirSize) {
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  MqInbox inbox;
  auto ctx = WithExchange("size-ex").WithNamed("queue", "size-q");
  ASSERT_FALSE((*r)->Consume(ctx, {"s", "#"}, -1, inbox.Handler()));
  std::string large(300000, 'x');  // more than two frames of the negotiated 128 KB
  // A repeating alphabet makes lost or swapped pieces visible. A 131072-byte frame carries 131064
  // bytes of body, so 300000 bytes take three; the second starts at offset 131064, which is 24
  // modulo 26, with 'y', and the third with 'w'.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  const std::vector<std::string> bodies = {"", "one frame", large, "after"};
  // The body's size is the last word of the key, giving s.0, s.9, s.300000 and s.5, so each
  // delivery can be matched with its body.
  for (const auto& b : bodies) ASSERT_FALSE((*r)->Publish(ctx, {"s", std::to_string(b.size())}, Bytes(b)));
  ASSERT_TRUE(inbox.WaitFor(bodies.size()));
  const auto got = inbox.Messages();
  ASSERT_EQ(got.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(got[i].topic, "s." + std::to_string(bodies[i].size()));
    // A plain truth check, because a failing EXPECT_EQ would print the 300000-byte payloads.
    EXPECT_TRUE(got[i].payload == bodies[i]) << "message " << i << " differs";
  }
  r->reset();
}

TEST_F(RabbitTest, UnSubscriptionEndsDeliveries) {
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  MqInbox inbox;
  auto ctx = WithExchange("unsub-ex").WithNamed("queue", "unsub-q");
  // The 2 limits the split of the routing key: u.1.x arrives as "u" and "1.x", the rest staying in
  // one piece, where -1 splits at every dot.
  ASSERT_FALSE((*r)->Consume(ctx, {"u", "#"}, 2, inbox.Handler()));
  ASSERT_FALSE((*r)->Publish(ctx, {"u", "1", "x"}, Bytes("one")));
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.Messages()[0].params, (std::vector<std::string>{"u", "1.x"}));
  ASSERT_FALSE((*r)->UnSubscription(ctx, {"u", "#"}));
  // The queue is auto-delete: with its only consumer gone it disappears, so the message goes
  // nowhere; it must not reach the handler either way.
  ASSERT_FALSE((*r)->Publish(ctx, {"u", "2"}, Bytes("two")));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(inbox.Size(), 1u);
  // Subscribing again works on the same connection.
  ASSERT_FALSE((*r)->Consume(ctx, {"u", "#"}, -1, inbox.Handler()));
  ASSERT_FALSE((*r)->Publish(ctx, {"u", "3"}, Bytes("three")));
  EXPECT_TRUE(inbox.WaitFor(2));
  r->reset();
}

// Opening a channel per publish without closing it would hit the limit long before the end. The
// count afterwards shows that the messages also reached the queue, beyond Publish having returned
// without an error.
TEST_F(RabbitTest, TenThousandPublishesDoNotExhaustChannels) {
  Probe probe(broker());
  probe.DeclareTopicExchange("bulk");
  std::string q = probe.BoundQueue("bulk", "data.#");
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  const int n = 10000;  // well above the broker's 2047 channels per connection
  for (int i = 0; i < n; ++i) {
    Error e = (*r)->Publish(WithExchange("bulk"), {"data", "p", "t", std::to_string(i)}, Bytes("v"));
    ASSERT_FALSE(e) << "publish " << i << ": " << e.Text();
  }
  auto until = std::chrono::steady_clock::now() + 30s;
  while (probe.MessageCount(q) < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe.MessageCount(q), static_cast<uint32_t>(n));
  r->reset();
}

// Four threads publish 500 messages each through one adapter, so exactly 2000 must arrive. Frames
// of two messages mixed on the channel would make the broker close it and the count fall short.
TEST_F(RabbitTest, ConcurrentPublishersShareTheConnection) {
  Probe probe(broker());
  probe.DeclareTopicExchange("conc");
  std::string q = probe.BoundQueue("conc", "#");
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    std::string topic = std::to_string(t);
    // The topic is captured by value because it dies with each round of the loop. What is captured
    // by reference outlives the threads, which are joined before the test reads the results.
    ts.emplace_back([&, topic] {
      for (int i = 0; i < 500; ++i) {
        if ((*r)->Publish(WithExchange("conc"), {topic}, Bytes("v"))) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto until = std::chrono::steady_clock::now() + 20s;
  while (probe.MessageCount(q) < 2000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe.MessageCount(q), 2000u);
  r->reset();
}

// A broker that cannot be reached at start is an error from the constructor function, not
// something retried in the background.
TEST_F(RabbitTest, UnreachableBrokerFailsConstruction) {
  RabbitMQConfig c = Settings(broker());
  c.Port = testsupport::FreeTcpPort();
  auto r = NewRabbitClient(c);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the very start, so this checks the prefix and leaves
  // the rest of the text open.
  EXPECT_EQ(r.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.error().Text();
}

TEST_F(RabbitTest, WrongPasswordFailsWithoutShowingIt) {
  RabbitMQConfig c = Settings(broker());
  c.Password = "wrong-secret-xyz";
  auto r = NewRabbitClient(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("wrong-secret-xyz"), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().rfind("创建AMQP客户端错误: ", 0), 0u) << r.error().Text();
}

// Captures log records.
class LogCapture : public logger::Handler {
 public:
  // Keeps the message text and ignores the fields. The lock is needed because records can come
  // from the adapter's background thread while the test reads.
  void Handle(logger::Level, std::string_view msg, const logger::Fields&, const logger::Fields&) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(msg);
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    // Adds 0 or 1 per record: the result is the number of records containing the text, not the
    // number of occurrences.
    for (auto& s : lines_) n += s.find(needle) != std::string::npos;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (auto& s : lines_) out += s + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RabbitTest, ApplicationQueueUsesTheConfiguredExchange) {
  Probe probe(broker());
  probe.DeclareTopicExchange("cfg-ex");
  std::string q = probe.BoundQueue("cfg-ex", "data.*.*.*");
  Config cfg;
  // Spelled with a capital on purpose of coverage: the other tests use "rabbit", and both must
  // select this transport.
  cfg.Type = "Rabbit";
  cfg.Rabbit = Settings(broker());
  cfg.Rabbit.Exchange = "cfg-ex";
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  // The application's publishers pass contexts without AMQP values.
  ASSERT_FALSE((*r)->Publish(Context::Background(), {"data", "p1", "t1", "d1"}, Bytes("{}")));
  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "data.p1.t1.d1");
  r->reset();
}

TEST_F(RabbitTest, NoConfiguredExchangeIsReportedOnceAndPublishesFail) {
  auto capture = std::make_shared<LogCapture>();
  // The default logger is shared by the whole process. It is swapped before the queue is built, to
  // catch the start-up record, and put back only after the adapter is gone, so that records of its
  // shutdown are captured too.
  logger::Logger saved = logger::Default();
  logger::SetDefault(logger::Logger(capture, {}, std::make_shared<std::atomic<int>>(0)));
  Config cfg;
  cfg.Type = "rabbit";
  cfg.Rabbit = Settings(broker());
  auto r = NewMQ(cfg);
  ASSERT_TRUE(r) << r.error().Text();
  // Three failures in a row, against the single record expected below: the missing setting is told
  // at start-up and not again per publish.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)->Publish(Context::Background(), {"data", "p"}, Bytes("x")).Text(), "context exchange not found");
  }
  r->reset();
  logger::SetDefault(saved);
  EXPECT_EQ(capture->Count("mq.rabbit.exchange"), 1) << capture->All();
  // The broker URL carries the password: it must never reach the log.
  EXPECT_EQ(capture->Count(broker().password()), 0) << capture->All();
}

TEST_F(RabbitTest, IdleConnectionSurvivesOnHeartbeats) {
  // The test broker asks for a 2 s heartbeat (the lower of the two sides' values wins), so a
  // connection nobody serves would be closed after about 4 s of silence.
  Probe probe(broker());
  probe.DeclareTopicExchange("idle");
  std::string q = probe.BoundQueue("idle", "#");
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  ASSERT_FALSE((*r)->Publish(WithExchange("idle"), {"before"}, Bytes("1")));
  // More than twice the 4 s after which silence ends the connection, so the second publish
  // succeeds only if heartbeats were served meanwhile.
  std::this_thread::sleep_for(9s);
  ASSERT_FALSE((*r)->Publish(WithExchange("idle"), {"after"}, Bytes("2")));
  // Takes "before" off the queue; the next read must then give "after".
  ASSERT_TRUE(probe.WaitGet(q));
  auto g = probe.WaitGet(q);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->routingKey, "after");
  r->reset();
}

// Last: restarts the shared broker.
TEST_F(RabbitTest, PublishingResumesAfterTheBrokerRestarts) {
  // Built without a buffer, so Publish reports an error while the broker is away instead of
  // storing the message. That is what the check during the outage and the retry loop rely on.
  auto r = NewRabbitClient(Settings(broker()));
  ASSERT_TRUE(r);
  auto cb = std::make_shared<CountingCallback>();
  (*r)->Callback(cb);
  ASSERT_FALSE((*r)->Publish(WithExchange("restart-ex"), {"data", "before"}, Bytes("1")));

  broker().StopBroker();
  // While the broker is down publishing fails; it does not block or crash.
  EXPECT_TRUE((*r)->Publish(WithExchange("restart-ex"), {"data", "down"}, Bytes("x")));
  broker().Start();

  Error last;
  auto until = std::chrono::steady_clock::now() + 60s;
  // Retries until a publish is accepted again. These messages have no queue to go to, as the probe
  // binds one only later, so they do not add to the count of 5.
  do {
    last = (*r)->Publish(WithExchange("restart-ex"), {"data", "probe"}, Bytes("p"));
    if (!last) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_FALSE(last) << last.Text();

  // And what is published now arrives: the exchange (durable) is there, messages are routed.
  Probe probe(broker());
  std::string q = probe.BoundQueue("restart-ex", "data.#");
  for (int i = 0; i < 5; ++i) ASSERT_FALSE((*r)->Publish(WithExchange("restart-ex"), {"data", "after"}, Bytes("2")));
  auto until2 = std::chrono::steady_clock::now() + 10s;
  while (probe.MessageCount(q) < 5 && std::chrono::steady_clock::now() < until2) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(probe.MessageCount(q), 5u);
  // Still zero after a lost and restored connection, the very events the two callbacks are named
  // for.
  EXPECT_EQ(cb->calls.load(), 0);
  r->reset();
}

}  // namespace
}  // namespace brisklet::mq::amqp
