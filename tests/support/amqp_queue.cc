/*
 * Sets up a quorum queue, then counts or drains it through blocking rabbitmq-c calls on channel 1
 * of a short-lived connection. Conn logs in and opens the channel when constructed, closes the
 * connection when it goes out of scope, and turns a refused call into std::runtime_error. The wait
 * methods poll the count, so they throw too when the broker is away.
 */
#include "support/amqp_queue.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <stdexcept>
#include <thread>

namespace brisklet::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// One connection with channel 1 open.
class Conn {
 public:
  explicit Conn(const RabbitMQ& b) : conn_(amqp_new_connection()) {
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    if (!s || amqp_socket_open(s, "127.0.0.1", b.port()) != AMQP_STATUS_OK) {
      // A constructor that throws never runs its own destructor, so the connection is freed by
      // hand here and after a refused login.
      amqp_destroy_connection(conn_);
      throw std::runtime_error("amqp: cannot connect to the test broker");
    }
    if (amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, b.user().c_str(),
                   b.password().c_str())
            .reply_type != AMQP_RESPONSE_NORMAL) {
      amqp_destroy_connection(conn_);
      throw std::runtime_error("amqp: login refused");
    }
    amqp_channel_open(conn_, 1);
    Check("channel.open");
  }
  ~Conn() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  amqp_connection_state_t get() const { return conn_; }
  // Looks at the reply to the latest synchronous call on the connection, so it must directly
  // follow the call it names.
  void Check(const char* what) const {
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) {
      throw std::runtime_error(std::string("amqp: ") + what + " failed");
    }
  }
  uint32_t Count(const std::string& queue) const {
    // Passive: creates nothing, fails if the queue is missing, and otherwise reports the messages
    // ready for delivery. `ok` is null on failure, so the check has to come before it is read.
    auto* ok = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
    Check("queue.declare (passive)");
    return ok->message_count;
  }

 private:
  amqp_connection_state_t conn_;
};

}  // namespace

AmqpQueue::AmqpQueue(const RabbitMQ& broker, std::string exchange, std::string name, std::string bindingKey)
    : broker_(broker), exchange_(std::move(exchange)), name_(std::move(name)) {
  Conn c(broker_);
  amqp_exchange_declare(c.get(), 1, amqp_cstring_bytes(exchange_.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  c.Check("exchange.declare");
  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("quorum");
  // Durable and not exclusive, as a quorum queue has to be. Repeating the declare with the same
  // arguments changes nothing.
  amqp_queue_declare(c.get(), 1, amqp_cstring_bytes(name_.c_str()), 0, 1, 0, 0, amqp_table_t{1, &type});
  c.Check("queue.declare");
  amqp_queue_bind(c.get(), 1, amqp_cstring_bytes(name_.c_str()), amqp_cstring_bytes(exchange_.c_str()),
                  amqp_cstring_bytes(bindingKey.c_str()), amqp_empty_table);
  c.Check("queue.bind");
}

uint32_t AmqpQueue::Count() const { return Conn(broker_).Count(name_); }

bool AmqpQueue::WaitCount(const std::function<bool(uint32_t)>& done, std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done(Count())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The quiet period restarts whenever two samples differ. With quiet = 500 ms and a still count,
// the samples near 200 and 400 ms come too early and the one near 600 ms returns true.
bool AmqpQueue::WaitSettled(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
  const auto until = Clock::now() + limit;
  uint32_t last = Count();
  auto since = Clock::now();
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const uint32_t now = Count();
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= quiet) {
      return true;
    }
  }
  return false;
}

uint32_t AmqpQueue::ReadAll(const std::function<void(std::string_view)>& each) const {
  Conn c(broker_);
  // Fixes how many messages are read; later arrivals are not handed to `each`, so publishing
  // should have ended by now.
  const uint32_t n = c.Count(name_);
  // Acknowledged on delivery: a prefetch limit would hold the rest back until acks came.
  amqp_basic_consume(c.get(), 1, amqp_cstring_bytes(name_.c_str()), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  c.Check("basic.consume");
  for (uint32_t i = 0; i < n; ++i) {
    amqp_envelope_t env;
    // Ten seconds per message, so a shortfall throws instead of hanging.
    timeval tv{10, 0};
    amqp_maybe_release_buffers(c.get());
    if (amqp_consume_message(c.get(), &env, &tv, 0).reply_type != AMQP_RESPONSE_NORMAL) {
      throw std::runtime_error("amqp: consume stopped at " + std::to_string(i) + " of " + std::to_string(n));
    }
    // The view points into the envelope, which is destroyed next: `each` must copy what it wants
    // to keep.
    each(std::string_view(static_cast<const char*>(env.message.body.bytes), env.message.body.len));
    amqp_destroy_envelope(&env);
  }
  return n;
}

}  // namespace brisklet::testsupport
