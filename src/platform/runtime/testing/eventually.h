// Bounded polling for what threads of a server, pool or loop do after a
// test's last step.
#pragma once

#include <chrono>
#include <thread>

namespace vivodareze::runtime::testing {

// True as soon as pred holds, false when it still does not after ~10 s.
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// True as soon as pred holds, false when it still does not after limit: for
// waits on whole copies, whose speed depends on how busy the machine is.
template <class Pred>
bool Eventually(Pred pred, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vivodareze::runtime::testing
