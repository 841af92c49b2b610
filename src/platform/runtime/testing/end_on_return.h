// A call that a test runs on a thread of its own (std::async) and that waits
// on something only the test moves on: a manual clock, a context it cancels,
// an answer it holds back. When a failed ASSERT returns from the test while
// the call still waits, the future's destructor joins the thread and the
// test hangs until CTest's time-out instead of failing.
//
// Declared after the future, EndOnReturn ends such a call on the way out:
// while the call has not returned, it runs `end` (cancel the context, move
// the clock on, release the answer), again every 10 ms for up to ~10 s,
// since a call may wait more than once (a retry's pauses one after the
// other). A call that returned, or a future already taken, costs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

namespace vivodareze::runtime::testing {

template <class T>
class EndOnReturn {
 public:
  EndOnReturn(const std::future<T>& pending, std::function<void()> end) : pending_(pending), end_(std::move(end)) {}
  EndOnReturn(const EndOnReturn&) = delete;
  EndOnReturn& operator=(const EndOnReturn&) = delete;

  ~EndOnReturn() {
    for (int i = 0; i < 1000 && waiting(); ++i) {
      end_();
      if (pending_.wait_for(std::chrono::milliseconds(10)) != std::future_status::timeout) return;
    }
  }

 private:
  bool waiting() const {
    // A deferred call runs only when the test asks for its result: it waits
    // on nothing yet.
    return pending_.valid() && pending_.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }

  const std::future<T>& pending_;
  std::function<void()> end_;
};

}  // namespace vivodareze::runtime::testing
