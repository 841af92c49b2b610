/*
 * Draws each character independently and uniformly from 62 letters and digits, using a generator
 * seeded once per thread, so concurrent callers share no state and need no lock.
 */
#include "services/syncmaster/random_id.h"

#include <random>
#include <string_view>

namespace vivodareze::services::syncmaster {

std::string NewRandomID(size_t n) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string id(n, ' ');
  for (char& c : id) c = kLetters[pick(random)];
  return id;
}

}  // namespace vivodareze::services::syncmaster
