/*
 * Hands out the queue's Prometheus metrics through accessors that each keep their metric in a
 * function-local static. The first call registers the metric and later calls return the same
 * object; C++ runs that initialization once even when threads race for it. RegisterMetrics simply
 * calls the accessors and drops the results.
 */
#include "services/mqueue/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::services::mqueue {

namespace {
// Built during static initialization, so accessors that use it must not be called from another
// file's static initializers.
const std::vector<std::string> kLabels{"result", "detail", "mqtype"};
}  // namespace

prom::CounterVec& PublishedCounter() {
  static auto c = metrics::MustRegisterCounterVec("mq", "published", "Number of messages that have been published",
                                                  kLabels);
  return *c;
}

prom::Counter& MemoryThresholdExceededCounter() {
  static auto c = metrics::MustRegisterCounter(
      "mq", "memory_threshold_exceeded",
      "Number of messages that can not be published to the queue because it exceeds allowed memory threshold");
  return *c;
}

// The first argument is "mq_topic" here but "mq_topics" for deletes; changing either alters an
// exported name.
prom::CounterVec& CreateTopicCounter() {
  static auto c = metrics::MustRegisterCounterVec("mq_topic", "create", "Number of create topic operations", kLabels);
  return *c;
}

prom::CounterVec& DeleteTopicsCounter() {
  static auto c =
      metrics::MustRegisterCounterVec("mq_topics", "delete", "Number of delete topics operations", kLabels);
  return *c;
}

prom::Gauge& DirectLocalTopicsGauge() {
  static auto g = metrics::MustRegisterGauge("mq", "direct_local_topics", "Number of topics in local direct MQ");
  return *g;
}

prom::Gauge& DirectGlobalMaxUsageGauge() {
  static auto g = metrics::MustRegisterGauge("mq", "direct_global_max_usage",
                                             "Maximum allowed amount of memory used by direct MQ buffers");
  return *g;
}

prom::Gauge& DirectGlobalUsageGauge() {
  static auto g = metrics::MustRegisterGauge("mq", "direct_global_usage",
                                             "Amount of memory currently used by direct MQ buffers");
  return *g;
}

// A new accessor must be called here too, or its metric stays unregistered until first used.
void RegisterMetrics() {
  PublishedCounter();
  MemoryThresholdExceededCounter();
  CreateTopicCounter();
  DeleteTopicsCounter();
  DirectLocalTopicsGauge();
  DirectGlobalMaxUsageGauge();
  DirectGlobalUsageGauge();
}

}  // namespace vivodareze::services::mqueue
