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
// Contexts without a gauge (production) count nothing: Park is WaitAny.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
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
  explicit GaugedLoop(const Context& ctx);
  ~GaugedLoop();
  GaugedLoop(const GaugedLoop&) = delete;
  GaugedLoop& operator=(const GaugedLoop&) = delete;

  // WaitAny, with the loop counted as parked while it blocks. A source that
  // is ready at once means the loop never parked.
  size_t Park(std::span<Waitable* const> sources);
  size_t Park(std::initializer_list<Waitable*> sources) {
    return Park(std::span<Waitable* const>(sources.begin(), sources.size()));
  }

 private:
  LoopGauge* gauge_;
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
