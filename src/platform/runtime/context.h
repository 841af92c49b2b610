// Cancellation, deadlines and request-scoped values.
//
// A Context is a copyable handle. Done() is signalled when the context ends
// (cancelled, its deadline passed, or its parent ended); Err() then says why.
// Every blocking call takes a Context and returns promptly when it ends. A
// context also carries the Clock that its deadline and every wait under it use.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"

namespace vivodareze {

// The errors of an ended context.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// A typed key for context values; keys compare by identity. Declare them as
// namespace-scope constants.
template <class T>
class ContextKey {
 public:
  explicit ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

class Context {
 public:
  struct Node;

  // The root context: never ends, no deadline, no values, real clock.
  static Context Background();
  // A root context on the given clock (tests pass a ManualClock).
  static Context Background(Clock& clock);

  const Event& Done() const;
  // No error while the context lives; ErrCanceled, ErrDeadlineExceeded or the
  // cancellation cause given to WithCancelCause afterwards.
  Error Err() const;
  bool IsDone() const { return Done().Fired(); }
  std::optional<Time> Deadline() const;
  Clock& clock() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = FindValue(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  const std::shared_ptr<Node>& node() const { return n_; }

 private:
  const std::any* FindValue(const void* key) const;
  std::shared_ptr<Node> n_;
};

// Ends a context; calling it again does nothing. Copies end the same context.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::function<void(Error)> fn) : fn_(std::move(fn)) {}
  void operator()() const {
    if (fn_) fn_(ErrCanceled);
  }
  // Ends the context with a cause other than "context canceled".
  void WithCause(Error cause) const {
    if (fn_) fn_(std::move(cause));
  }

 private:
  std::function<void(Error)> fn_;
};

struct CancelContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or the parent ends. Call cancel when
// done with it, so the parent forgets the child; until then the parent keeps
// it (and its timer) alive. CancelScope below does that call for you.
CancelContext WithCancel(const Context& parent);
// A child that also ends at the deadline (the parent's when that is earlier).
CancelContext WithDeadline(const Context& parent, Time deadline);
CancelContext WithTimeout(const Context& parent, Duration timeout);
// A child on another clock (tests), otherwise the same as the parent.
Context WithClock(const Context& parent, Clock& clock);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// Owns a child context and cancels it when the scope ends, so that a child
// cannot outlive its use by staying registered with its parent:
//
//   CancelScope call(WithTimeout(ctx, std::chrono::seconds(5)));
//   auto answer = Fetch(call.ctx());
//
// Cancel() ends it early; Release() hands the cancel to an owner that
// outlives the scope (and the scope then cancels nothing). Movable.
class CancelScope {
 public:
  explicit CancelScope(CancelContext child) : ctx_(std::move(child.ctx)), cancel_(std::move(child.cancel)) {}
  CancelScope(CancelScope&& other) noexcept : ctx_(other.ctx_), cancel_(std::exchange(other.cancel_, CancelFunc())) {}
  CancelScope& operator=(CancelScope&& other) noexcept {
    if (this != &other) {
      cancel_();
      ctx_ = other.ctx_;
      cancel_ = std::exchange(other.cancel_, CancelFunc());
    }
    return *this;
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() { cancel_(); }

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }
  void Cancel() const { cancel_(); }
  [[nodiscard]] CancelFunc Release() { return std::exchange(cancel_, CancelFunc()); }

 private:
  Context ctx_;
  CancelFunc cancel_;
};

// Waiting for a context among other sources.
class ContextCase : public EventCase {
 public:
  explicit ContextCase(const Context& ctx) : EventCase(ctx.Done()) {}
};

// Runs a function when leaving a scope: `Defer d([&] { cancel(); });`.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  std::function<void()> fn_;
};

// ---- implementation details ----

struct Context::Node {
  std::shared_ptr<Node> parent;
  Clock* clock = nullptr;
  // Cancellation state: only nodes made by WithCancel/WithDeadline own one;
  // value nodes share their parent's.
  struct CancelState;
  std::shared_ptr<CancelState> cancel;
  std::optional<Time> deadline;
  const void* key = nullptr;
  std::any value;
};

Context WithValueAny(const Context& parent, const void* key, std::any value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueAny(parent, &key, std::any(std::move(value)));
}

}  // namespace vivodareze
