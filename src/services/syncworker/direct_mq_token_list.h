// The channel tokens of the direct queue: one bearer token per channel,
// handed over by the leader master, good until the time it was set plus its
// time to live however often it is used. A new token for a channel replaces
// the old one at once. Tokens are secrets: compared in constant time and
// never logged.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/runtime/clock.h"

namespace vivodareze::services::syncworker {

class DirectMQTokenList {
 public:
  explicit DirectMQTokenList(Clock& clock) : clock_(clock) {}

  void SetDirectMQTopicToken(const std::string& channel, const std::string& token, Duration ttl);
  // False for an unknown channel, another token or an expired one (whose
  // entry is then removed).
  bool IsDirectMQTokenValid(const std::string& channel, const std::string& token);

 private:
  struct DirectMQToken {
    std::string token;
    Time expiresAt;
    Duration tokenTTL{};
  };

  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, DirectMQToken> tokens_;
};

// Equal texts, compared in time that depends on their lengths only.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

}  // namespace vivodareze::services::syncworker
