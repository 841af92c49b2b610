// A context for work that, once begun, is carried on after the run that
// started it has ended (a task removal half done is not left to the next
// leader), but only as long as a stopping process can wait for it: the
// context ends `grace` after the run's context ends, or when the
// graceContext is destroyed, whichever comes first.
//
//   graceContext detached(ctx, seconds(10));
//   (void)cleanupTask(detached.ctx(), id);
//
// It holds no thread: the end of the run starts a timer on the run's clock.
// It carries none of the run's values.
#pragma once

#include <memory>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"

namespace vivodareze::services::syncmaster {

class graceContext {
 public:
  graceContext(const Context& run, Duration grace);
  ~graceContext();
  graceContext(const graceContext&) = delete;
  graceContext& operator=(const graceContext&) = delete;

  const Context& ctx() const { return scope_.ctx(); }

 private:
  // Notified (under the run's event lock) when the run ends: starts the
  // grace timer once.
  class runEnded final : public Waiter {
   public:
    runEnded(Clock& clock, Duration grace, CancelFunc cancel)
        : clock_(clock), grace_(grace), cancel_(std::move(cancel)) {}
    void Notify() override;
    void Stop();

   private:
    Clock& clock_;
    const Duration grace_;
    const CancelFunc cancel_;
    std::mutex mu_;
    bool stopped_ = false;
    std::unique_ptr<TimerHandle> timer_;
  };

  CancelFunc cancel_;  // a copy of the scope's, for the watch
  CancelScope scope_;
  runEnded watch_;
  EventCase ended_;
};

}  // namespace vivodareze::services::syncmaster
