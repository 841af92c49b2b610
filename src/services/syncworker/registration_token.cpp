#include "services/syncworker/registration_token.h"

#include <array>
#include <string_view>

#include <openssl/rand.h>

namespace vivodareze::services::syncworker {

Result<std::string> NewRegistrationToken() {
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Bytes at or above the largest multiple of 62 are dropped, so that every
  // symbol is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kSymbols.size();
  std::string token;
  token.reserve(kRegistrationTokenLength);
  while (token.size() < kRegistrationTokenLength) {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      return Failure(New("cannot draw the registration token: the random source failed"));
    }
    for (unsigned char b : bytes) {
      if (b >= kLimit || token.size() == kRegistrationTokenLength) continue;
      token.push_back(kSymbols[b % kSymbols.size()]);
    }
  }
  return token;
}

}  // namespace vivodareze::services::syncworker
