#include "platform/httpclient/byte_budget.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vivodareze::httpclient {

// Gives its bytes back when the last reference goes.
struct ByteBudget::Held {
  std::weak_ptr<ByteBudget> budget;
  size_t bytes = 0;
  ~Held() {
    auto b = budget.lock();
    if (!b) return;
    try {
      b->Release(bytes);
    } catch (...) {
      // No memory to hand the room on: the next share given back does.
    }
  }
};

std::shared_ptr<ByteBudget> ByteBudget::New(size_t bytes) {
  return std::shared_ptr<ByteBudget>(new ByteBudget(std::max<size_t>(bytes, 1)));
}

ByteBudget::Share ByteBudget::MakeShareLocked(size_t bytes) {
  held_ += bytes;
  peak_ = std::max(peak_, held_);
  auto held = std::make_shared<Held>();
  held->budget = weak_from_this();
  held->bytes = bytes;
  return held;
}

ByteBudget::Share ByteBudget::TakeOrWait(size_t bytes, Granted granted, uint64_t* ticket) {
  std::lock_guard lock(mu_);
  if (waiters_.empty() && FitsLocked(bytes)) return MakeShareLocked(bytes);
  *ticket = next_ticket_++;
  waiters_.push_back(Waiter{*ticket, bytes, std::move(granted)});
  return nullptr;
}

void ByteBudget::Forget(uint64_t ticket) {
  Granted dropped;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters_.end()) return;
    dropped = std::move(it->granted);
    waiters_.erase(it);
  }
  // A large body withdrawn from the head may let smaller ones go.
  Release(0);
}

void ByteBudget::Release(size_t bytes) {
  std::vector<std::pair<Granted, Share>> go;
  {
    std::lock_guard lock(mu_);
    held_ -= bytes;
    while (!waiters_.empty() && FitsLocked(waiters_.front().bytes)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      go.emplace_back(std::move(w.granted), MakeShareLocked(w.bytes));
    }
  }
  // Outside the lock: a taker that no longer wants its share drops it,
  // which comes back here.
  for (auto& [granted, share] : go) {
    try {
      granted(std::move(share));
    } catch (...) {
      // The taker's failure is its own; its share went with it.
    }
  }
}

size_t ByteBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ByteBudget::peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace vivodareze::httpclient
