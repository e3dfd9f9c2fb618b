/*
 * Implements contexts as a chain of nodes, each pointing at its parent, so deriving a child leaves
 * the parent untouched and lookups walk towards the root until the nearest match. Cancellation
 * runs the other way: a cancellable context gets a CancelState, which its nearest cancellable
 * ancestor refers to weakly and cancels in turn. Deadlines are not pushed to anyone; a node holds
 * the earliest one that applies, and Err compares it with the clock.
 */
#include "common/context.h"

#include <algorithm>
#include <thread>

namespace brisklet::common {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  // The first reason wins; later calls return at once. err_ is set and children_ taken under one
  // lock, so a child being adopted meanwhile is either in the taken list or sees err_. Children
  // are cancelled after unlocking, so a parent's lock is not held while a child's is taken.
  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = why;
      kids.swap(children_);
    }
    cv_.notify_all();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(why);
    }
  }
  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }
  // Registers a child; cancels it at once when this one is already done.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    Error e;
    {
      std::lock_guard lk(mu_);
      if (!err_) {
        // Drop expired entries now and then so long-lived parents do not grow without bound.
        if (children_.size() >= 64) {
          std::erase_if(children_, [](const std::weak_ptr<CancelState>& w) { return w.expired(); });
        }
        children_.push_back(child);
        return;
      }
      e = err_;
    }
    child->Cancel(e);
  }
  // Waits until cancelled or `until`; returns whether cancelled.
  bool WaitUntil(Context::Clock::time_point until) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, until, [&] { return static_cast<bool>(err_); });
    return static_cast<bool>(err_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error err_;
  // Weak, so a parent does not keep finished children alive; a live child context holds its
  // ancestors' states through its parent links.
  std::vector<std::weak_ptr<CancelState>> children_;
};

// The type tells which fields count. Lookups must test it: a zero key equals CtxKey::Service, so
// without the test the root would answer for Service with an empty string.
struct Context::Node {
  enum class Type : uint8_t { Root, Value, Named, Stack, Span, Cancel };
  std::shared_ptr<const Node> parent;
  Type type = Type::Root;
  CtxKey key{};
  std::string name;
  std::string value;
  Error err;
  TraceSpan span;
  // Nearest cancellation state and effective deadline, inherited so lookups are O(1).
  std::shared_ptr<CancelState> cancel;
  std::optional<Clock::time_point> deadline;
};

namespace {

std::shared_ptr<Context::Node> Child(const std::shared_ptr<const Context::Node>& parent, Context::Node::Type t) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->type = t;
  if (parent) {
    n->cancel = parent->cancel;
    n->deadline = parent->deadline;
  }
  return n;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<const Node> root = std::make_shared<Node>();
  return Context(root);
}

Context Context::WithValue(CtxKey key, std::string value) const {
  auto n = Child(node_, Node::Type::Value);
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithNamed(std::string name, std::string value) const {
  auto n = Child(node_, Node::Type::Named);
  n->name = std::move(name);
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithStack(Error err) const {
  auto n = Child(node_, Node::Type::Stack);
  n->err = std::move(err);
  return Context(std::move(n));
}

Context Context::WithSpan(TraceSpan span) const {
  auto n = Child(node_, Node::Type::Span);
  n->span = span;
  return Context(std::move(n));
}

std::optional<std::string> Context::Value(CtxKey key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->type == Node::Type::Value && n->key == key) return n->value;
  }
  return std::nullopt;
}

std::optional<std::string> Context::Named(std::string_view name) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->type == Node::Type::Named && n->name == name) return n->value;
  }
  return std::nullopt;
}

Error Context::Stack() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->type == Node::Type::Stack) return n->err;
  }
  return Error();
}

std::optional<TraceSpan> Context::Span() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->type == Node::Type::Span) return n->span;
  }
  return std::nullopt;
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = Child(node_, Node::Type::Cancel);
  auto st = std::make_shared<CancelState>();
  // Must come before the inherited state is replaced by the new one; under a cancelled parent the
  // child starts out cancelled.
  if (n->cancel) n->cancel->Adopt(st);
  n->cancel = st;
  std::weak_ptr<CancelState> w = st;
  return {Context(std::move(n)), [w] {
            if (auto s = w.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(Clock::duration d) const {
  return WithDeadline(Clock::now() + d);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(Clock::time_point t) const {
  auto [ctx, cancel] = WithCancel();
  // Writing to the node is possible because WithCancel has just made it and no other context
  // shares it yet. The earlier deadline stays: with 5 s left on the parent, asking for 10 s still
  // gives 5 s.
  auto n = std::const_pointer_cast<Node>(ctx.node_);
  n->deadline = n->deadline ? std::min(*n->deadline, t) : t;
  return {ctx, cancel};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_ ? node_->deadline : std::nullopt; }

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const {
  if (!node_) return Error();
  // Checked before the deadline, so a context that is both cancelled and past its deadline reports
  // the cancellation.
  if (node_->cancel) {
    if (Error e = node_->cancel->Err()) return e;
  }
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded;
  return Error();
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // Capped because nothing signals the condition variable when a deadline passes: with 3 s left,
  // an uncancelled 10 s wait returns true after about 3 s.
  if (node_ && node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (node_ && node_->cancel) {
    node_->cancel->WaitUntil(until);
  } else {
    std::this_thread::sleep_until(until);
  }
  return Done();
}

}  // namespace brisklet::common
