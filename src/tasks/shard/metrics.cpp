/*
 * Provides the counters that the send-shard and receive-shard tasks raise. Each accessor registers
 * its counter on the first call, keeps it in a function-local static and returns the same object
 * from then on. C++ runs such an initialization once even when threads race for it, so callers
 * need no setup or lock. A counter whose accessor has not been called is not registered yet.
 */
#include "tasks/shard/metrics.h"

#include "metrics/metrics.h"

namespace vivodareze::tasks::shard {
namespace {

// These prefixes keep equal names apart: out_of_sync is registered once under each.
constexpr const char* kSend = "tasks_send_shard";
constexpr const char* kReceive = "tasks_receive_shard";

}  // namespace

prom::Counter& DuplicateControlMessagesCounter() {
  static auto c = metrics::MustRegisterCounter(
      kSend, "duplicate_control_messages",
      "Number of received duplicate control messages. Values > 0 indicate failovers in message queue, which is not "
      "harmful.");
  return *c;
}

// Raised for a counter value ahead of the expected one, whereas the duplicate counter above is for
// messages already received.
prom::Counter& FutureControlMessagesCounter() {
  static auto c = metrics::MustRegisterCounter(
      kSend, "future_control_messages",
      "Number of received control messages with future counter value. This will restart the synchronization "
      "process.");
  return *c;
}

prom::Counter& SendOutOfSyncCounter() {
  static auto c =
      metrics::MustRegisterCounter(kSend, "out_of_sync", "Number of times a send-shard state machine gets out of sync");
  return *c;
}

prom::Counter& TopicFullCounter() {
  static auto c = metrics::MustRegisterCounter(kSend, "topic_full", "Number of times a message queue topic was full.");
  return *c;
}

prom::Counter& RestoredDocumentsCounter() {
  static auto c = metrics::MustRegisterCounter(kReceive, "restored_documents", "Number of restored documents");
  return *c;
}

prom::Counter& RemovedDocumentsCounter() {
  static auto c = metrics::MustRegisterCounter(kReceive, "removed_documents", "Number of removed documents");
  return *c;
}

// Returns the whole family, so a caller picks the series by its one label value first, as the
// truncate shortcut does with "optimization".
prom::CounterVec& TruncatedCollectionsCounter() {
  static auto c = metrics::MustRegisterCounterVec(kReceive, "truncated_collections", "Number of truncated collections",
                                                  {"reason"});
  return *c;
}

prom::Counter& DuplicateDataMessagesCounter() {
  static auto c = metrics::MustRegisterCounter(
      kReceive, "duplicate_data_messages",
      "Number of received duplicate data messages. Values > 0 indicate failovers in message queue, which is not "
      "harmful.");
  return *c;
}

prom::Counter& FutureDataMessagesCounter() {
  static auto c = metrics::MustRegisterCounter(
      kReceive, "future_data_messages",
      "Number of received data messages with future counter value. Values > 0 indicate a gap in message queue "
      "messages. This will restart the synchronization process.");
  return *c;
}

// Shares its metric name with SendOutOfSyncCounter and differs by prefix alone.
prom::Counter& ReceiveOutOfSyncCounter() {
  static auto c = metrics::MustRegisterCounter(kReceive, "out_of_sync",
                                               "Number of times a receive-shard state machine gets out of sync");
  return *c;
}

}  // namespace vivodareze::tasks::shard
