// What the logger monitor needs to know of the cluster service: the server
// mode and when it last changed.
#pragma once

#include <string>

#include "platform/runtime/clock.h"

namespace vivodareze::services::cluster {

struct ServerModeState {
  // "default", "readonly", ... as the agency reports it.
  std::string Mode;
  // When the mode last changed; zero until the mode was read once.
  Time LastChange{};
};

class StatusChecker {
 public:
  virtual ~StatusChecker() = default;
  virtual ServerModeState GetServerMode() const = 0;
};

}  // namespace vivodareze::services::cluster
