// What the receiving side of a process holds of the other data center's
// messages: fetch answers in flight, their messages not yet handled, and the
// documents read from them that wait to be written. Many shards copy at once,
// each with a fetch in flight that may answer some 16 MiB; the budget keeps
// the sum at one figure for the process, whatever the number of shards.
//
// Bytes are held through tickets, given back when the ticket goes. A fetch
// asks for the room its answer is expected to take before it goes out, and
// waits, on no thread, until there is some; on arrival its ticket is set to
// what the answer holds. Bytes that exist already (documents read from a
// message) are charged without waiting, so that the next fetches wait
// instead. Requests are granted in the order they came, except that a small
// one (at most a 16th of the budget: an idle or streaming topic's fetch)
// passes the waiting ones when it fits, so that a copy's fetches never hold
// up other shards' pings and changes. One larger than the whole budget is
// granted once nothing else is held, so it never waits forever.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::mqueue {

// The process's budget: two whole fetch answers.
inline constexpr int64_t kReceiveBudgetBytes = int64_t{32} << 20;

class ReceiveBudget {
 public:
  struct State;

  // Bytes held against the budget until the ticket is destroyed or reset.
  class Ticket {
   public:
    Ticket() = default;
    ~Ticket() { Reset(); }
    Ticket(Ticket&& o) noexcept : state_(std::move(o.state_)), bytes_(o.bytes_) { o.bytes_ = 0; }
    Ticket& operator=(Ticket&& o) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    int64_t bytes() const { return bytes_; }
    // Holds n bytes from now on, without waiting: fewer give room back,
    // more are charged (the bytes are there already).
    void Resize(int64_t n);
    // Moves n of its bytes (at most all) into a ticket of their own.
    Ticket Split(int64_t n);
    // Gives every byte back.
    void Reset();

   private:
    friend class ReceiveBudget;
    Ticket(std::shared_ptr<State> state, int64_t bytes) : state_(std::move(state)), bytes_(bytes) {}
    std::shared_ptr<State> state_;
    int64_t bytes_ = 0;
  };

  using Granted = std::function<void(Result<Ticket>)>;

  explicit ReceiveBudget(int64_t limit);
  ~ReceiveBudget();
  ReceiveBudget(const ReceiveBudget&) = delete;
  ReceiveBudget& operator=(const ReceiveBudget&) = delete;

  // The process's one, of kReceiveBudgetBytes.
  static ReceiveBudget& Process();

  // Hands `granted` a ticket of n bytes once they fit: before this returns
  // when they fit now, else later on an executor thread. Ends with ctx's
  // error when ctx ends first.
  void Acquire(const Context& ctx, int64_t n, Granted granted);
  // A ticket of n bytes at once, past the limit if need be.
  Ticket Charge(int64_t n);

  int64_t Limit() const;
  int64_t Held() const;
  // The most held at once since the budget was made.
  int64_t Peak() const;
  // Requests waiting for room.
  size_t Waiting() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vivodareze::services::mqueue
