/*
 * Searches string lists by linear scan and keeps a process-wide clock override that TimeNow and
 * SetTimeNow share under one mutex.
 */
#include "pkg/utils/slices.h"

#include <algorithm>
#include <mutex>

namespace vivodareze::utils {

int IndexInSlice(const std::vector<std::string>& slice, std::string_view e) {
  auto it = std::find(slice.begin(), slice.end(), e);
  return it == slice.end() ? -1 : static_cast<int>(it - slice.begin());
}

std::vector<std::string> RemoveFromSlice(std::vector<std::string> slice, std::string_view e) {
  auto it = std::find(slice.begin(), slice.end(), e);
  if (it != slice.end()) slice.erase(it);
  return slice;
}

namespace {
std::mutex g_now_mu;
std::function<Time()> g_now;
}  // namespace

Time TimeNow() {
  std::function<Time()> now;
  {
    std::lock_guard lock(g_now_mu);
    now = g_now;
  }
  // The copy is called after the lock is released, so a replacement clock may itself call TimeNow
  // or SetTimeNow without deadlocking.
  return now ? now() : RealClock().Now();
}

std::function<Time()> SetTimeNow(std::function<Time()> now) {
  std::lock_guard lock(g_now_mu);
  std::swap(g_now, now);
  return now;
}

}  // namespace vivodareze::utils
