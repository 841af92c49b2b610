/*
 * Keeps each channel's current token in a map under one mutex; an expired entry goes only when its
 * own token is presented again, as the text is compared before the time.
 */
#include "services/syncworker/direct_mq_token_list.h"

#include <openssl/crypto.h>

namespace vivodareze::services::syncworker {

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void DirectMQTokenList::SetDirectMQTopicToken(const std::string& channel, const std::string& token, Duration ttl) {
  std::lock_guard lock(mu_);
  tokens_[channel] = DirectMQToken{token, clock_.Now() + ttl, ttl};
}

bool DirectMQTokenList::IsDirectMQTokenValid(const std::string& channel, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(channel);
  if (it == tokens_.end()) return false;
  if (!ConstantTimeEquals(it->second.token, token)) return false;
  if (clock_.Now() > it->second.expiresAt) {
    tokens_.erase(it);
    return false;
  }
  return true;
}

}  // namespace vivodareze::services::syncworker
