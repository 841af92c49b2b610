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

}  // namespace vivodareze::runtime::testing
