// Context: the request context passed with every gateway-facing call and log line.
//
// It carries an optional deadline, cancellation, and values: the logging fields (module, group,
// extra key, ...), named string values (the AMQP "exchange"/"queue") and a trace span. A Context is
// an immutable, cheaply copied handle; With*() return a child. Cancelling a parent cancels its
// children. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace brisklet::common {

// The logging keys of the structured logger. Each has its own slot: the values are never
// confused with named string values of other components.
enum class CtxKey : uint8_t { Service, Project, Module, Group, TraceID, UserID, Tag, Extra };

// A W3C trace-context span (trace id and span id); all-zero ids mean "not set".
struct TraceSpan {
  std::array<uint8_t, 16> traceId{};
  std::array<uint8_t, 8> spanId{};
};

class CancelState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The empty root context: no deadline, never cancelled, no values.
  static Context Background();

  Context WithValue(CtxKey key, std::string value) const;
  Context WithNamed(std::string name, std::string value) const;
  Context WithStack(Error err) const;
  Context WithSpan(TraceSpan span) const;

  // Value lookups; nullopt when absent.
  std::optional<std::string> Value(CtxKey key) const;
  std::optional<std::string> Named(std::string_view name) const;
  Error Stack() const;
  std::optional<TraceSpan> Span() const;

  // Cancellation. The returned function cancels the child (idempotent).
  std::pair<Context, std::function<void()>> WithCancel() const;
  std::pair<Context, std::function<void()>> WithTimeout(Clock::duration d) const;
  std::pair<Context, std::function<void()>> WithDeadline(Clock::time_point t) const;

  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; "context canceled" or "context deadline exceeded" afterwards.
  Error Err() const;
  // Waits until Done() or `d` elapsed; returns Done().
  bool WaitFor(Clock::duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace brisklet::common
