// Takes the values of a channel without a thread waiting on it: a waiter
// among the channel's receivers posts a drain (the runner decides where it
// runs: the task's inbox) whenever a value may have come or the channel was
// closed. At most one drain is posted at a time; it takes every value queued
// and hands each to the handler, and tells the end once the channel is
// closed and empty.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/channel.h"
#include "platform/runtime/event.h"

namespace vivodareze::tasks::shard {

template <class T>
class channelWatch : public std::enable_shared_from_this<channelWatch<T>> {
 public:
  using Runner = std::function<bool(std::function<void()>)>;
  struct Private {};

  // handle takes each value; closed is told once, when the channel was
  // found closed and empty. Both run through post, never after Stop.
  static std::shared_ptr<channelWatch> Start(std::shared_ptr<::vivodareze::Channel<T>> channel, Runner post,
                                             std::function<void(T)> handle, std::function<void()> closed = {}) {
    auto w = std::make_shared<channelWatch>(std::move(channel), std::move(post), std::move(handle), std::move(closed),
                                            Private{});
    w->waiter_.emplace(w.get());
    typename ::vivodareze::Channel<T>::RecvCase recv(*w->channel_);
    recv.Subscribe(&*w->waiter_);
    w->subscribed_ = true;
    w->schedule();  // what was queued before the subscription
    return w;
  }

  channelWatch(std::shared_ptr<::vivodareze::Channel<T>> channel, Runner post, std::function<void(T)> handle,
               std::function<void()> closed, const Private&)
      : channel_(std::move(channel)), post_(std::move(post)), handle_(std::move(handle)), closed_(std::move(closed)) {}
  ~channelWatch() { Stop(); }
  channelWatch(const channelWatch&) = delete;
  channelWatch& operator=(const channelWatch&) = delete;

  // No handler runs after this returns when called on the thread the
  // drains run on; a drain posted already finds the watch stopped.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    unsubscribeLocked();
  }

 private:
  class Waker : public Waiter {
   public:
    explicit Waker(channelWatch* w) : w_(w) {}
    // Under the channel's lock: only posts.
    void Notify() override { w_->schedule(); }

   private:
    channelWatch* w_;
  };

  void unsubscribeLocked() {
    if (!subscribed_) return;
    subscribed_ = false;
    typename ::vivodareze::Channel<T>::RecvCase recv(*channel_);
    recv.Unsubscribe(&*waiter_);
  }

  void schedule() {
    if (posted_.exchange(true)) return;
    std::weak_ptr<channelWatch> weak = this->weak_from_this();
    if (!post_([weak] {
          if (auto self = weak.lock()) self->drain();
        })) {
      posted_ = false;  // the runner is gone: nothing will drain
    }
  }

  void drain() {
    // Cleared first: a value that comes while this drain runs posts another.
    posted_ = false;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      auto got = channel_->TryRecv();
      if (!got) return;
      if (got->status != RecvStatus::kValue) {
        {
          std::lock_guard lock(mu_);
          stopped_ = true;
          unsubscribeLocked();
        }
        if (closed_) closed_();
        return;
      }
      handle_(std::move(*got->value));
    }
  }

  const std::shared_ptr<::vivodareze::Channel<T>> channel_;
  const Runner post_;
  const std::function<void(T)> handle_;
  const std::function<void()> closed_;
  std::optional<Waker> waiter_;
  std::atomic<bool> posted_{false};
  std::mutex mu_;
  bool stopped_ = false;
  bool subscribed_ = false;
};

}  // namespace vivodareze::tasks::shard
