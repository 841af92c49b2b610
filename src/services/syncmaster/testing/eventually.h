// Bounded polling for what another thread does: up to ten seconds of real
// time, so that a slow sanitizer build still passes and a fault still ends.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vivodareze::services::syncmaster::testing {

inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

}  // namespace vivodareze::services::syncmaster::testing
