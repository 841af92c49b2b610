// Bytes that answers read whole may hold at once, for a process that passes
// many answers on (a relay): each answer's body takes its share before its
// bytes are kept, and gives it back when the last holder of the share lets
// go, which may be long after the request ended (when the bytes have been
// written on to someone else).
//
// A request names the budget in RequestOptions::budget. Once its answer's
// head is in, the body takes its announced length (its size limit when no
// length is announced); when that does not fit, the transfer pauses, with
// no thread waiting, until enough was given back. Waiting bodies go in the
// order they came. A body larger than the whole budget goes when nothing
// else is held, so that no answer waits for ever. The request's deadline
// and context end a paused transfer as any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vivodareze::httpclient {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // A share of the budget; dropping the last reference gives it back.
  using Share = std::shared_ptr<const void>;
  // Gets a share that was waited for, on the thread that gave room back
  // (quick, must not wait). Dropping it gives the room back at once.
  using Granted = std::function<void(Share)>;

  static std::shared_ptr<ByteBudget> New(size_t bytes);

  // The share at once, or nothing: then `granted` gets it later under the
  // ticket written to `*ticket` (never 0), unless Forget comes first.
  Share TakeOrWait(size_t bytes, Granted granted, uint64_t* ticket);
  // Withdraws a waiting request; nothing when it was granted already.
  void Forget(uint64_t ticket);

  size_t capacity() const { return capacity_; }
  // Bytes held now, the most ever held, bodies waiting.
  size_t held() const;
  size_t peak() const;
  size_t waiting() const;

 private:
  explicit ByteBudget(size_t bytes) : capacity_(bytes) {}
  struct Held;
  struct Waiter {
    uint64_t ticket;
    size_t bytes;
    Granted granted;
  };
  bool FitsLocked(size_t bytes) const { return held_ == 0 || held_ + bytes <= capacity_; }
  Share MakeShareLocked(size_t bytes);
  void Release(size_t bytes);

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  size_t peak_ = 0;
  uint64_t next_ticket_ = 1;
  std::deque<Waiter> waiters_;
};

}  // namespace vivodareze::httpclient
