// A fetch of the local direct queue that waits for messages without a
// thread: it is registered where a publish or the topic's removal finds it,
// the hold's end is a timer of the context's clock, and the context's end
// reaches it through a subscription. Whichever comes first answers it, once,
// on the thread that brought it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/runtime/event.h"
#include "services/mqueue/direct/message.h"

namespace vivodareze::services::mqueue::direct {

using FetchAnswer = Result<std::vector<DirectMQMessage>>;
// Takes a fetch's answer. It runs on the thread that completed the fetch,
// possibly while that thread holds the lock of the context's end, so it must
// be quick and must neither wait nor call back into the queue.
using FetchDone = std::function<void(FetchAnswer)>;

class HeldFetch final : public Waiter, public std::enable_shared_from_this<HeldFetch> {
 public:
  HeldFetch(Context ctx, FetchDone done) : ctx_(std::move(ctx)), ctx_done_(ctx_.Done()), done_(std::move(done)) {}
  ~HeldFetch() override = default;
  HeldFetch(const HeldFetch&) = delete;
  HeldFetch& operator=(const HeldFetch&) = delete;

  // Listens for the context's end; call before anything else can complete
  // the fetch. The context's error answers it from then on (at once when
  // the context has ended already).
  void WatchContext();
  // Arms the hold's end (hold > 0): then `at_end` makes the answer.
  void Hold(Duration hold, std::function<FetchAnswer()> at_end);
  // The first completion answers; false when the fetch was answered before.
  bool Complete(FetchAnswer answer);
  bool Finished();
  // It waits on a topic that exists (the hold's end then answers an empty
  // list rather than "no such channel").
  void SetTopicKnown();
  bool TopicKnown();
  const Context& context() const { return ctx_; }

 private:
  // The context ended: called under the lock of its end's event.
  void Notify() override;
  bool Finish(FetchAnswer answer, bool from_context);

  Context ctx_;
  EventCase ctx_done_;
  std::mutex mu_;
  bool finished_ = false;
  bool watching_ = false;
  bool topic_known_ = false;
  FetchDone done_;
  std::unique_ptr<TimerHandle> timer_;
};

}  // namespace vivodareze::services::mqueue::direct
