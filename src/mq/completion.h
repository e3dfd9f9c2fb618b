// Completion: what a publisher is told once the transport knows what became of one message.
//
// It holds a small callable taking `const Error&` (empty: delivered) in place, never on the heap:
// a callable that does not fit kInlineBytes, or whose move may throw, does not compile. So a
// completion costs its publisher no allocation beyond what its captures hold (a short std::string
// stays in place), and an empty one (the default) costs nothing to pass along.
//
// Threads: it is called on whichever thread the transport learns the outcome on (mq/mq.h); moving
// it between threads is safe, calling it concurrently is not (it is called once).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/metrics.h"

namespace brisklet::mq {

class Completion {
 public:
  static constexpr size_t kInlineBytes = 160;

  Completion() = default;

  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion>>>
  explicit Completion(F&& f) {
    using T = std::decay_t<F>;
    static_assert(sizeof(T) <= kInlineBytes, "a completion's callable must fit in place");
    static_assert(alignof(T) <= alignof(std::max_align_t), "a completion's callable must fit in place");
    static_assert(std::is_nothrow_move_constructible_v<T>, "a completion moves between threads without throwing");
    static_assert(std::is_invocable_v<T&, const common::Error&>, "a completion takes the outcome");
    ::new (static_cast<void*>(storage_)) T(std::forward<F>(f));
    ops_ = &OpsOf<T>::kOps;
  }

  Completion(Completion&& other) noexcept { take(other); }
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  // An uncalled completion is let go silently: a transport answers every message it accepted
  // before it lets go of its completion (mq/mq.h).
  ~Completion() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  // Failures it reports are also counted in `failures` (the publisher's failure count), so a
  // caller that counts need not wrap a completion in another.
  Completion& CountFailuresIn(metrics::Counter& failures) {
    failures_ = &failures;
    return *this;
  }

  // Tells the outcome (empty: delivered) and empties it; an empty completion ignores the call.
  // A callable that throws is the publisher's fault: it must not reach the transport's thread.
  void operator()(const common::Error& err) noexcept {
    if (!ops_) return;
    const Ops* ops = std::exchange(ops_, nullptr);
    if (err && failures_) failures_->Inc();
    try {
      ops->call(storage_, err);
    } catch (...) {
    }
    ops->destroy(storage_);
  }
  // Delivered.
  void Delivered() noexcept { (*this)(common::Error()); }

 private:
  struct Ops {
    void (*call)(void* self, const common::Error& err);
    void (*move)(void* from, void* to) noexcept;
    void (*destroy)(void* self) noexcept;
  };
  template <class T>
  struct OpsOf {
    static void Call(void* self, const common::Error& err) { (*static_cast<T*>(self))(err); }
    static void Move(void* from, void* to) noexcept {
      ::new (to) T(std::move(*static_cast<T*>(from)));
      static_cast<T*>(from)->~T();
    }
    static void Destroy(void* self) noexcept { static_cast<T*>(self)->~T(); }
    static constexpr Ops kOps{&Call, &Move, &Destroy};
  };

  void take(Completion& other) noexcept {
    failures_ = other.failures_;
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
  }

  const Ops* ops_ = nullptr;
  metrics::Counter* failures_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInlineBytes];
};

}  // namespace brisklet::mq
