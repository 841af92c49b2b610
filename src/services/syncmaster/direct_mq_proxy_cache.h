// Which worker holds a direct-queue channel, as the proxy last found it.
//
// An entry is made only after the leader named the worker of a registered
// task on the channel, so readers cannot fill the cache with names of their
// choosing; still, it keeps at most a fixed number of entries and drops the
// least recently used one to make room. Every operation holds one mutex for
// its whole length; Get answers a copy.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "platform/runtime/clock.h"

namespace vivodareze::services::syncmaster {

inline constexpr size_t kChannelToWorkerCacheLimit = 10000;

struct channelToWorkerCacheEntry {
  Time LastUsed{};
  client::WorkerRegistration Registration;
};

class channelToWorkerCache {
 public:
  explicit channelToWorkerCache(Clock& clock = RealClock(), size_t limit = kChannelToWorkerCacheLimit)
      : clock_(clock), limit_(limit) {}

  void Set(const std::string& channel, const client::WorkerRegistration& registration);
  std::optional<client::WorkerRegistration> Get(const std::string& channel);
  void Remove(const std::string& channel);
  // Drops every entry whose worker is not among the registrations.
  void removeObsoleteEntries(const std::vector<client::WorkerRegistration>& registrations);
  size_t Size();

 private:
  Clock& clock_;
  const size_t limit_;
  std::mutex mutex_;
  std::map<std::string, channelToWorkerCacheEntry> entries_;
};

}  // namespace vivodareze::services::syncmaster
