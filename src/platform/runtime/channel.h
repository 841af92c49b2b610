// Channels between threads.
//
// Channel<T> is a bounded, closable queue; SlotChannel<T> holds one value and
// a newer value replaces an unread one. Both can be waited on among other
// sources (RecvCase), and their blocking operations take a Context.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze {

namespace channel_detail {
// Waiters of one side of a channel.
class WaiterList {
 public:
  void Add(Waiter* w) { ws_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(ws_.begin(), ws_.end(), w);
    if (it != ws_.end()) ws_.erase(it);
  }
  void NotifyAll() {
    for (auto* w : ws_) w->Notify();
  }

 private:
  std::vector<Waiter*> ws_;
};
}  // namespace channel_detail

enum class RecvStatus { kValue, kClosed, kContextDone };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set for kValue
};

// A bounded FIFO queue (capacity at least 1). Closing wakes every receiver;
// values already queued are still delivered, then receives report closed.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : capacity_(std::max<size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, blocking while the channel is full. False when the channel is
  // closed or ctx ended first.
  bool Send(const Context& ctx, T v) {
    for (;;) {
      if (auto r = TrySend(v); r != SendResult::kFull) return r == SendResult::kSent;
      SendCase sc(*this);
      ContextCase cc(ctx);
      if (WaitAny({&sc, &cc}) == 1) return false;
    }
  }

  enum class SendResult { kSent, kFull, kClosed };
  SendResult TrySend(T& v) {
    std::lock_guard lock(mu_);
    if (closed_) return SendResult::kClosed;
    if (q_.size() >= capacity_) return SendResult::kFull;
    q_.push_back(std::move(v));
    recv_waiters_.NotifyAll();
    return SendResult::kSent;
  }

  // Takes the next value; reports closed once the channel is closed and empty.
  Received<T> Recv(const Context& ctx) {
    RecvCase rc(*this);
    ContextCase cc(ctx);
    if (WaitAny({&rc, &cc}) == 1) return {RecvStatus::kContextDone, std::nullopt};
    return rc.Take();
  }

  // A value if one is queued; kClosed when closed and empty; nullopt otherwise.
  std::optional<Received<T>> TryRecv() {
    std::lock_guard lock(mu_);
    if (!q_.empty()) {
      Received<T> r{RecvStatus::kValue, std::move(q_.front())};
      q_.pop_front();
      send_waiters_.NotifyAll();
      return r;
    }
    if (closed_) return Received<T>{RecvStatus::kClosed, std::nullopt};
    return std::nullopt;
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    recv_waiters_.NotifyAll();
    send_waiters_.NotifyAll();
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  size_t capacity() const { return capacity_; }

  // Waiting for one receive among other sources; after WaitAny names it, Take
  // gives what was received.
  class RecvCase : public Waitable {
   public:
    explicit RecvCase(Channel& ch) : ch_(ch) {}
    bool Poll() override {
      if (got_) return true;
      got_ = ch_.TryRecv();
      return got_.has_value();
    }
    void Subscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.recv_waiters_.Add(w);
    }
    void Unsubscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.recv_waiters_.Remove(w);
    }
    Received<T> Take() { return std::move(*got_); }

   private:
    Channel& ch_;
    std::optional<Received<T>> got_;
  };

 private:
  class SendCase : public Waitable {
   public:
    explicit SendCase(Channel& ch) : ch_(ch) {}
    bool Poll() override {
      std::lock_guard lock(ch_.mu_);
      return ch_.closed_ || ch_.q_.size() < ch_.capacity_;
    }
    void Subscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.send_waiters_.Add(w);
    }
    void Unsubscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.send_waiters_.Remove(w);
    }

   private:
    Channel& ch_;
  };

  std::mutex mu_;
  std::deque<T> q_;
  size_t capacity_;
  bool closed_ = false;
  channel_detail::WaiterList recv_waiters_;
  channel_detail::WaiterList send_waiters_;
};

// A single-slot channel: Put never blocks and replaces a value nobody has
// taken yet, so a slow reader always sees the newest value.
template <class T>
class SlotChannel {
 public:
  void Put(T v) {
    std::lock_guard lock(mu_);
    slot_ = std::move(v);
    waiters_.NotifyAll();
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    std::optional<T> v = std::move(slot_);
    slot_.reset();
    return v;
  }

  // The newest value, or nullopt when ctx ended first.
  std::optional<T> Take(const Context& ctx) {
    RecvCase rc(*this);
    ContextCase cc(ctx);
    if (WaitAny({&rc, &cc}) == 1) return std::nullopt;
    return rc.Take();
  }

  class RecvCase : public Waitable {
   public:
    explicit RecvCase(SlotChannel& ch) : ch_(ch) {}
    bool Poll() override {
      if (!got_) got_ = ch_.TryTake();
      return got_.has_value();
    }
    void Subscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.waiters_.Add(w);
    }
    void Unsubscribe(Waiter* w) override {
      std::lock_guard lock(ch_.mu_);
      ch_.waiters_.Remove(w);
    }
    T Take() { return std::move(*got_); }

   private:
    SlotChannel& ch_;
    std::optional<T> got_;
  };

 private:
  std::mutex mu_;
  std::optional<T> slot_;
  channel_detail::WaiterList waiters_;
};

}  // namespace vivodareze
