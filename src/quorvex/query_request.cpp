/*
 * Carries query settings from a context into the body of a query. Each setting has its own key,
 * and ApplyContextSettings looks it up under the exact type it expects. A key that is absent or
 * holds another type leaves its field untouched, with no error, so values set on the request
 * beforehand survive unless the context replaces them.
 */
#include <chrono>

#include "quorvex/query_records.h"

namespace vivodareze::quorvex {

// A const at namespace scope is private to its source file by default. The extern declarations in
// query_records.h make these keys visible elsewhere, so a new key has to be added in both places.
const OptionKey kKeyQueryCount("sorveldb-query-count");
const OptionKey kKeyQueryBatchSize("sorveldb-query-batchSize");
const OptionKey kKeyQueryShardIds("sorveldb-query-opt-shardIds");
const OptionKey kKeyQueryCache("sorveldb-query-cache");
const OptionKey kKeyQueryMemoryLimit("sorveldb-query-memoryLimit");
const OptionKey kKeyQueryForceUnipartAttributeValue("sorveldb-query-forceUnipartAttributeValue");
const OptionKey kKeyQueryTTL("sorveldb-query-ttl");
const OptionKey kKeyQueryOutriderSyncWait("sorveldb-query-opt-otrSyncWait");
const OptionKey kKeyQueryFullCount("sorveldb-query-opt-fullCount");
const OptionKey kKeyQueryStream("sorveldb-query-opt-stream");
const OptionKey kKeyQueryProfile("sorveldb-query-opt-profile");
const OptionKey kKeyQueryMaxRuntime("sorveldb-query-opt-maxRuntime");
const OptionKey kKeyQueryOptimizerRules("sorveldb-query-opt-optimizerRules");
const OptionKey kKeyQueryFillBlockCache("sorveldb-query-opt-fillBlockCache");
const OptionKey kKeyQueryAllowRetry("sorveldb-query-opt-allowRetry");

namespace {

// Counts in double, so the fraction is kept: 1500 milliseconds give 1.5.
double QuerySeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void QueryRequest::ApplyContextSettings(const Context& ctx) {
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryCount)) Count = *v;
  // The batch size must be stored as int, while the memory limit below must be int64_t. No
  // conversion is tried: an int64_t batch size of 5 is ignored, and so is an int memory limit of
  // 5.
  if (const int* v = OptionAs<int>(ctx, kKeyQueryBatchSize)) BatchSize = *v;
  if (const auto* v = OptionAs<std::vector<std::string>>(ctx, kKeyQueryShardIds)) Options.ShardIds = *v;
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryCache)) Cache = *v;
  if (const int64_t* v = OptionAs<int64_t>(ctx, kKeyQueryMemoryLimit)) MemoryLimit = *v;
  if (const std::string* v = OptionAs<std::string>(ctx, kKeyQueryForceUnipartAttributeValue)) {
    Options.ForceUnipartAttributeValue = *v;
  }
  if (const Duration* v = OptionAs<Duration>(ctx, kKeyQueryTTL)) TTL = QuerySeconds(*v);
  if (const Duration* v = OptionAs<Duration>(ctx, kKeyQueryOutriderSyncWait)) Options.OutriderSyncWait = QuerySeconds(*v);
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryFullCount)) Options.FullCount = *v;
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryStream)) Options.Stream = *v;
  if (OptionAs<bool>(ctx, kKeyQueryProfile) != nullptr) {
    Options.Profile = 1;  // any flag, false included, asks for the profile
  } else if (const int* n = OptionAs<int>(ctx, kKeyQueryProfile)) {
    Options.Profile = *n;
  }
  // Takes a plain number of seconds, unlike the TTL: a Duration stored under this key is ignored.
  if (const double* v = OptionAs<double>(ctx, kKeyQueryMaxRuntime)) Options.MaxRuntime = *v;
  // An empty list leaves rules already in the request alone, whereas an empty list of shard IDs
  // above replaces what was there.
  if (const auto* v = OptionAs<std::vector<std::string>>(ctx, kKeyQueryOptimizerRules); v != nullptr && !v->empty()) {
    Options.Optimizer.Rules = *v;
  }
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryFillBlockCache)) Options.FillBlockCache = *v;
  if (const bool* v = OptionAs<bool>(ctx, kKeyQueryAllowRetry)) Options.AllowRetry = *v;
}

}  // namespace vivodareze::quorvex
