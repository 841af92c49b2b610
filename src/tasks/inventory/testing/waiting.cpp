/*
 * Polls a condition between short sleeps until it holds or the rounds run out.
 */
#include "tasks/inventory/testing/waiting.h"

#include <chrono>
#include <thread>

namespace vivodareze::tasks::inventory::testing {

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Catches a condition that came true during the last sleep.
  return done();
}

}  // namespace vivodareze::tasks::inventory::testing
