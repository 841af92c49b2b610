/*
 * Maps each channel to a worker registration and stamps the entry with the clock's time on both
 * storing and reading, so that the stamps decide which entry goes when the map is full.
 */
#include "services/syncmaster/direct_mq_proxy_cache.h"

#include <algorithm>
#include <set>

namespace vivodareze::services::syncmaster {

void channelToWorkerCache::Set(const std::string& channel, const client::WorkerRegistration& registration) {
  std::lock_guard lock(mutex_);
  // Overwriting a known channel does not grow the map, so nothing is evicted: with limit 2 and
  // entries a and b, setting a keeps b.
  if (!entries_.contains(channel) && entries_.size() >= limit_) {
    // Scans all entries; on equal times the first channel in key order goes.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.LastUsed < b.second.LastUsed;
    });
    entries_.erase(oldest);
  }
  entries_[channel] = channelToWorkerCacheEntry{clock_.Now(), registration};
}

std::optional<client::WorkerRegistration> channelToWorkerCache::Get(const std::string& channel) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(channel);
  if (it == entries_.end()) return std::nullopt;
  it->second.LastUsed = clock_.Now();
  return it->second.Registration;
}

void channelToWorkerCache::Remove(const std::string& channel) {
  std::lock_guard lock(mutex_);
  entries_.erase(channel);
}

void channelToWorkerCache::removeObsoleteEntries(const std::vector<client::WorkerRegistration>& registrations) {
  std::set<std::string> ids;
  for (const auto& r : registrations) ids.insert(r.ID);
  std::lock_guard lock(mutex_);
  // Matches by worker ID alone, so an empty list clears the cache.
  std::erase_if(entries_, [&ids](const auto& e) { return !ids.contains(e.second.Registration.ID); });
}

size_t channelToWorkerCache::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace vivodareze::services::syncmaster
