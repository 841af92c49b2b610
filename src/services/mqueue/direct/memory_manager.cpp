/*
 * Turns the memory settings into one fixed byte limit and counts usage against it in a single
 * atomic. NewMemoryManager checks the settings before it asks for the machine's memory, then
 * computes the limit. From then on AddGlobalUsageInAdvance can refuse bytes, while AddGlobalUsage
 * changes the count unconditionally; both pass the resulting total to the usage gauge.
 */
#include "services/mqueue/direct/memory_manager.h"

#include "pkg/sysinfo/sysinfo.h"
#include "services/mqueue/metrics.h"

namespace vivodareze::services::mqueue::direct {

namespace {
constexpr uint64_t kReservedSystemBytes = 2'097'152;
}  // namespace

Result<void> MemoryConfig::Validate() const {
  if (MinimumUsageAllowed < static_cast<uint64_t>(kTopicFullBytes)) {
    return Failure(Errorf("MinimumUsageAllowed has to be >= {}", kTopicFullBytes));
  }
  if (UsagePercentage < 0 || UsagePercentage > 100) return Failure(New("UsagePercentage must be in [0..100] range"));
  return Ok();
}

int64_t ComputeBudget(const MemoryConfig& config, uint64_t physical_memory) {
  // The strict comparison also keeps the unsigned subtraction below from wrapping.
  if (physical_memory > kReservedSystemBytes) {
    // Dividing first drops the remainder: 1050 bytes above the reserve at 50 per cent give 50 x 10
    // = 500, not 525.
    uint64_t per_cent = (physical_memory - kReservedSystemBytes) / 100;
    return static_cast<int64_t>(static_cast<uint64_t>(config.UsagePercentage) * per_cent);
  }
  return static_cast<int64_t>(config.MinimumUsageAllowed);
}

MemoryManager::MemoryManager(MemoryConfig config, int64_t global_max_usage)
    : config_(config), global_max_usage_(global_max_usage) {
  mqueue::DirectGlobalMaxUsageGauge().Set(static_cast<double>(global_max_usage_));
}

bool MemoryManager::AddGlobalUsageInAdvance(int64_t n) {
  // Add first and undo on overshoot: concurrent reservations can never pass
  // the budget together, and no lock is needed.
  int64_t total = global_usage_.fetch_add(n) + n;
  // With a limit of 1000 and 600 in use, asking for 401 makes 1001, which is taken back to 600.
  if (total > global_max_usage_) {
    total = global_usage_.fetch_sub(n) - n;
    mqueue::DirectGlobalUsageGauge().Set(static_cast<double>(total));
    return false;
  }
  mqueue::DirectGlobalUsageGauge().Set(static_cast<double>(total));
  return true;
}

// Checks neither limit nor floor, so a release has to match what was reserved.
void MemoryManager::AddGlobalUsage(int64_t n) {
  int64_t total = global_usage_.fetch_add(n) + n;
  mqueue::DirectGlobalUsageGauge().Set(static_cast<double>(total));
}

Result<std::unique_ptr<MemoryManager>> NewMemoryManager(const MemoryConfig& config, const MemoryInfoFunc& memory_info) {
  if (auto v = config.Validate(); !v) return Failure(Wrap(v.error(), "Validate failed"));
  auto physical = memory_info ? memory_info() : sysinfo::GetMemoryInfo();
  if (!physical) return Failure(Wrap(physical.error(), "GetMemoryInfo failed"));
  return std::make_unique<MemoryManager>(config, ComputeBudget(config, *physical));
}

}  // namespace vivodareze::services::mqueue::direct
