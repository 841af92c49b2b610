// The message queue's metrics, registered once per process on first use
// (RegisterMetrics registers them all at start-up so that they are listed).
#pragma once

#include <string>

#include "platform/prom/metric.h"

namespace vivodareze::services::mqueue {

inline constexpr const char* kResultSuccess = "success";
inline constexpr const char* kResultFailure = "failure";
inline constexpr const char* kDetailTooLarge = "too-large";
inline constexpr const char* kTypeDirect = "direct";

void RegisterMetrics();

// Labels result, detail, mqtype.
prom::CounterVec& PublishedCounter();
prom::Counter& MemoryThresholdExceededCounter();
prom::CounterVec& CreateTopicCounter();
prom::CounterVec& DeleteTopicsCounter();
prom::Gauge& DirectLocalTopicsGauge();
prom::Gauge& DirectGlobalMaxUsageGauge();
prom::Gauge& DirectGlobalUsageGauge();

}  // namespace vivodareze::services::mqueue
