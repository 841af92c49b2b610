// A load generator: writes, replaces and removes documents in collections
// of a cluster (emulated or real) through its coordinators at a given rate.
// The synchronization benchmarks and the quick start use it to keep a
// source cluster busy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

struct LoadOptions {
  // Coordinator URLs; requests go round-robin.
  std::vector<std::string> endpoints;
  std::string database = "_system";
  std::vector<std::string> collections;
  // Documents per second over all operations; 0: as fast as possible.
  double rate = 1000;
  // 0: until the context ends.
  Duration duration{};
  // Stop after this many requests; 0: no limit.
  uint64_t max_requests = 0;
  // Documents per request.
  int batch = 100;
  // Bytes of filler per document.
  int document_bytes = 100;
  // Creates missing collections first.
  bool create = true;
  // The "Authorization" value ("bearer ..." or "Basic ...").
  std::string authorization;
  // Documents are keyed by this prefix and a number from 0: a second load
  // into the same collections takes another prefix.
  std::string key_prefix = "load-";
  // Of ten batches, how many insert, replace and remove.
  int inserts = 6, replaces = 3, removes = 1;
};

// Counts of documents, each counted once by what the cluster answered for it.
// A request the cluster refused as a whole, or that got no answer, fails all
// its documents; a bulk answer fails only those it reports an error for.
// Started on empty collections, `inserted - removed` is what they then hold.
struct LoadStats {
  uint64_t inserted = 0;  // created, by an insert or a replace of a missing one
  uint64_t replaced = 0;
  uint64_t removed = 0;
  uint64_t failed = 0;  // documents
  uint64_t failed_requests = 0;  // requests with no answer or a refusal as a whole
  // The first failure: what the cluster said, or why there was no answer.
  std::string first_error;
  double seconds = 0;
  uint64_t documents() const { return inserted + replaced + removed; }
  double rate() const { return seconds > 0 ? static_cast<double>(documents()) / seconds : 0; }
};

// Runs until the duration has passed or ctx ends; `progress` (optional) is
// called about once a second. Fails at once when a collection cannot be
// created, or is missing and `create` is off.
Result<LoadStats> RunLoad(const Context& ctx, const LoadOptions& options,
                          const std::function<void(const LoadStats&)>& progress = nullptr);

}  // namespace vivodareze::emulator
