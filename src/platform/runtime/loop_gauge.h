// Where a set of background loops stands: which of them run a pass and which
// are parked between passes, so that a test waits for the loops to park again
// instead of sleeping "long enough".
//
// A loop joins the gauge found in its context (GaugedLoop) and parks through
// GaugedLoop::Park. Whatever wakes a parked loop (a manual clock's timer inside
// Advance, a trigger, a cancellation, a queue) counts it as running inside the
// waker's own call, before that call returns. So after `clock.Advance(d)` a
// test that calls AwaitParked cannot see a loop parked that this step woke but
// whose thread has not run yet: it waits for the pass to finish.
//
// A call with a deadline (GaugedCall) is a third state: it ends either when
// the peer answers (in real time) or when the deadline passes on the clock.
// AwaitParked waits for such calls to end; AwaitQuiet does not, for tests whose
// peer never answers and whose clock must move to end the call.
//
// A wait inside a pass (a retry's pause, a wait for a trigger) goes through
// ParkAny: on a loop's thread it counts the loop as parked, as Park does.
//
// A loop started by another counts from its start on when its starter makes
// a LoopStart for it (in the starter's own thread, before the starter parks):
// otherwise a test could find every loop parked while one just started has
// not joined yet. A loop that holds no thread between passes joins through a
// GaugedJobLoop.
//
// Contexts without a gauge (production) count nothing: Park is WaitAny.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>

#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze {

class LoopGauge {
 public:
  LoopGauge() = default;
  LoopGauge(const LoopGauge&) = delete;
  LoopGauge& operator=(const LoopGauge&) = delete;

  // Loops that joined and have not left.
  int Loops() const;
  // Of those, the loops that are not parked (in a pass, or in a call).
  int Running() const;
  // Calls with a deadline under way whose deadline has not passed.
  int Calling() const;
  // Parks ended by a source.
  uint64_t Wakes() const;

  // True once at least `loops` loops joined and every one of them is parked;
  // false when that did not happen within `limit` of real time.
  bool AwaitParked(int loops, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // The same, except that a loop waiting for the answer of a GaugedCall
  // counts as parked.
  bool AwaitQuiet(int loops, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  friend class GaugedLoop;
  friend class GaugedCall;
  friend class LoopStart;
  friend class GaugedJobLoop;
  friend size_t ParkAny(std::span<Waitable* const> sources);
  // WaitAny with a loop of the gauge (if any) counted as parked meanwhile.
  static size_t Park(LoopGauge* gauge, std::span<Waitable* const> sources);
  bool Await(int loops, bool calls_park, std::chrono::milliseconds limit) const;
  void Change(int loops, int running, int calling, int wakes);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int loops_ = 0;
  int running_ = 0;
  int calling_ = 0;
  uint64_t wakes_ = 0;
};

// A context whose loops (and their children's) report to the gauge. The gauge
// must outlive every loop and call under the context.
Context WithLoopGauge(const Context& parent, LoopGauge& gauge);
// The gauge of the context; null when it has none.
LoopGauge* LoopGaugeOf(const Context& ctx);

// One loop's membership of its context's gauge, held by the loop for its
// whole life on its own thread: it runs from construction, parks in Park and
// leaves at destruction.
class GaugedLoop {
 public:
  // Takes over the membership of a LoopStart whose context ctx derives from,
  // when no other loop took it yet; otherwise joins afresh. Until destroyed,
  // the calling thread is this loop's (for ParkAny).
  explicit GaugedLoop(const Context& ctx);
  ~GaugedLoop();
  GaugedLoop(const GaugedLoop&) = delete;
  GaugedLoop& operator=(const GaugedLoop&) = delete;

  // WaitAny, with the loop counted as parked while it blocks. A source that
  // is ready at once means the loop never parked.
  size_t Park(std::span<Waitable* const> sources);
  // (Out of line: making a span from the list here costs every includer the
  // span's constraint checks.)
  size_t Park(std::initializer_list<Waitable*> sources);

 private:
  LoopGauge* gauge_;
  LoopGauge* outer_;  // the thread's loop gauge before this one
};

// WaitAny for a wait in the middle of a pass that only a clock, a trigger, a
// queue or the end of a context ends, never a peer's answer: on the thread of
// a gauged loop (a GaugedLoop lives on it, or a GaugedJobLoop's pass runs on
// it) the loop counts as parked meanwhile, and the source that ends the wait
// counts it running again, as with GaugedLoop::Park. Elsewhere, WaitAny.
size_t ParkAny(std::span<Waitable* const> sources);
size_t ParkAny(std::initializer_list<Waitable*> sources);

// A loop's membership taken by the thread that starts the loop, before the
// loop's thread runs: the loop counts as running from here on. The first
// GaugedLoop under a context derived from Pass takes the membership over; when
// none does, it ends with the LoopStart. Without a gauge it does nothing.
class LoopStart {
 public:
  explicit LoopStart(const Context& starter_ctx);
  ~LoopStart();
  LoopStart(LoopStart&&) noexcept = default;
  LoopStart& operator=(LoopStart&&) = delete;
  LoopStart(const LoopStart&) = delete;
  LoopStart& operator=(const LoopStart&) = delete;

  // The context to run the loop under: loop_ctx, carrying the membership.
  Context Pass(const Context& loop_ctx) const;

  struct Membership;

 private:
  std::shared_ptr<Membership> membership_;
};

// The membership of a loop that holds no thread between passes: its passes
// run as jobs and it waits as a timer and subscriptions. It joins running
// where it is made (the thread that starts the loop). Park counts it parked,
// before its wait is armed; the first Wake after that (called by whatever ends
// the wait, inside the call that made it ready) counts it running again.
// Leave ends the membership (also done at destruction); Park and Wake after
// it count nothing.
class GaugedJobLoop {
 public:
  explicit GaugedJobLoop(const Context& ctx);
  ~GaugedJobLoop() { Leave(); }
  GaugedJobLoop(const GaugedJobLoop&) = delete;
  GaugedJobLoop& operator=(const GaugedJobLoop&) = delete;

  void Park();
  void Wake();
  void Leave();

  // The calling thread runs this loop's pass while the scope lives (for
  // ParkAny).
  class PassScope {
   public:
    explicit PassScope(GaugedJobLoop& loop);
    ~PassScope();
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;

   private:
    LoopGauge* outer_;
  };

 private:
  std::mutex mu_;
  LoopGauge* gauge_;
  bool parked_ = false;
};

// Marks a call with a deadline under the context's gauge from construction
// until the call returns (destruction) or its context ends, whichever comes
// first; the end of the context is counted inside the call that ended it.
class GaugedCall {
 public:
  explicit GaugedCall(const Context& call_ctx);
  ~GaugedCall();
  GaugedCall(const GaugedCall&) = delete;
  GaugedCall& operator=(const GaugedCall&) = delete;

 private:
  class Mark;
  LoopGauge* gauge_;
  std::unique_ptr<Mark> mark_;
  std::unique_ptr<EventCase> done_;
};

}  // namespace vivodareze
