// One read of a registry from the agency at leader initialisation, counted
// on the registry's storage counter: "load" with "success"/"empty" (no
// key), "success"/"non-empty", "failure"/"readkey" and, where the registry
// counts it, "failure"/"client". Include from .cpp files only (it brings the
// agency codec).
#pragma once

#include <optional>
#include <string>

#include "pkg/sorveldb/agency_write.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/log/logger.h"
#include "platform/prom/metric.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"

namespace vivodareze::services::syncmaster {

struct RegistryLoad {
  const quorvex::agency::Key& key;
  prom::CounterVec& counters;
  // Whether a missing agency client counts as "failure"/"client".
  bool countClientFailure = true;
  const char* readFailed;  // logged at error level
  const char* empty;       // logged at debug level
  const char* valid;       // logged at debug level
};

// The registry as stored; none when the key does not exist.
template <class T>
Result<std::optional<T>> LoadRegistry(const Context& ctx, sorveldb::AgencyController& agency,
                                      const RegistryLoad& load, const log::Logger& log) {
  auto count = [&load](const char* result, const char* kind) {
    load.counters.WithLabelValues({"load", result, kind}).Inc();
  };
  auto client = agency.Agency(ctx);
  if (!client) {
    sorveldb::AgencyTracker().Track(log, client.error());
    if (load.countClientFailure) count("failure", "client");
    return Failure(client.error());
  }
  T value{};
  auto read = (*client)->ReadKey(ctx, load.key, quorvex::TargetOf(&value));
  if (!read && quorvex::agency::IsKeyNotFound(read.error())) {
    count("success", "empty");
    log.Debug().Msg(load.empty);
    return std::optional<T>();
  }
  if (!read) {
    sorveldb::AgencyTracker().Track(log, read.error());
    log.Error().Err(read.error()).Msg(load.readFailed);
    count("failure", "readkey");
    return Failure(read.error());
  }
  count("success", "non-empty");
  log.Debug().Msg(load.valid);
  return std::optional<T>(std::move(value));
}

}  // namespace vivodareze::services::syncmaster
