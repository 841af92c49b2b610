// Bounded polling for what another thread does: up to a minute of real time,
// so that a sanitizer build on a machine busy with the whole test suite
// still passes (ten seconds were seen to run out there) and a fault still
// ends.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vivodareze::services::syncmaster::testing {

inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vivodareze::services::syncmaster::testing
