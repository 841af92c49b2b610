// The process-wide memory budget of the local direct queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/error.h"

namespace vivodareze::services::mqueue::direct {

// A topic counts as full from this many bytes held (32 MiB); the budget may
// not be set below it.
inline constexpr int64_t kTopicFullBytes = 33'554'432;

struct MemoryConfig {
  uint64_t MinimumUsageAllowed = 0;  // bytes
  int64_t UsagePercentage = 0;

  Result<void> Validate() const;
};

// The machine's physical memory in bytes; tests hand in their own figure.
using MemoryInfoFunc = std::function<Result<uint64_t>()>;

// The budget for a machine with the given physical memory: the percentage of
// what lies above the first 2 MiB, or the configured minimum on a machine
// that has no more than that.
int64_t ComputeBudget(const MemoryConfig& config, uint64_t physical_memory);

class MemoryManager {
 public:
  MemoryManager(MemoryConfig config, int64_t global_max_usage);

  // Reserves n bytes against the budget; false (and nothing reserved) when
  // the total would pass it. A total equal to the budget is allowed.
  bool AddGlobalUsageInAdvance(int64_t n);
  // Adds n (negative to release) to the usage.
  void AddGlobalUsage(int64_t n);

  int64_t GlobalUsage() const { return global_usage_.load(); }
  int64_t GlobalMaxUsage() const { return global_max_usage_; }
  const MemoryConfig& config() const { return config_; }

 private:
  MemoryConfig config_;
  int64_t global_max_usage_;
  std::atomic<int64_t> global_usage_{0};
};

// Validates the configuration and sizes the budget from the machine's memory.
// memory_info defaults to the kernel's figure.
Result<std::unique_ptr<MemoryManager>> NewMemoryManager(const MemoryConfig& config,
                                                        const MemoryInfoFunc& memory_info = {});

}  // namespace vivodareze::services::mqueue::direct
