// Records of queries, cursors, explanations and transactions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

using record::kInline;
using record::kOmitEmpty;
using record::MakeField;
using GenericMap = std::map<std::string, record::RawJSON>;

// Neither member is marked kOmitEmpty, so a zero code and an empty message are still written.
struct QueryWarning {
  int64_t Code = 0;
  std::string Message;
  static constexpr auto Fields() {
    return Table(MakeField("code", &QueryWarning::Code), MakeField("message", &QueryWarning::Message));
  }
};

// The members ending in Int hold the decoded values, and the methods without the suffix return
// them. The suffix is needed because a data member and a method of one class cannot share a name.
struct CursorStats {
  int64_t WritesExecutedInt = 0, WritesIgnoredInt = 0, ScannedFullInt = 0, ScannedIndexInt = 0, FilteredInt = 0,
          FullCountInt = 0;
  // Seconds with a fraction, as they stand in the JSON. ExecutionTime() multiplies by 1e9, so 0.25
  // becomes 250,000,000 nanoseconds; anything below one nanosecond is dropped.
  double ExecutionTimeInt = 0;
  // Each node stays a map from member name to raw JSON text, so members unknown to this code
  // survive decoding.
  std::vector<GenericMap> Nodes;
  int64_t HttpRequests = 0, PeakMemoryUsage = 0;
  uint64_t CursorsCreated = 0, CursorsRearmed = 0, CacheHits = 0, CacheMisses = 0;

  int64_t WritesExecuted() const { return WritesExecutedInt; }
  int64_t WritesIgnored() const { return WritesIgnoredInt; }
  int64_t ScannedFull() const { return ScannedFullInt; }
  int64_t ScannedIndex() const { return ScannedIndexInt; }
  int64_t Filtered() const { return FilteredInt; }
  int64_t FullCount() const { return FullCountInt; }
  // The seconds as a duration, cut to whole nanoseconds.
  Duration ExecutionTime() const { return Duration(static_cast<int64_t>(ExecutionTimeInt * 1e9)); }

  static constexpr auto Fields() {
    using R = CursorStats;
    return Table(MakeField("writesExecuted", &R::WritesExecutedInt, kOmitEmpty),
                 MakeField("writesIgnored", &R::WritesIgnoredInt, kOmitEmpty),
                 MakeField("scannedFull", &R::ScannedFullInt, kOmitEmpty),
                 MakeField("scannedIndex", &R::ScannedIndexInt, kOmitEmpty),
                 MakeField("filtered", &R::FilteredInt, kOmitEmpty),
                 MakeField("fullCount", &R::FullCountInt, kOmitEmpty),
                 MakeField("executionTime", &R::ExecutionTimeInt, kOmitEmpty),
                 MakeField("nodes", &R::Nodes, kOmitEmpty),
                 MakeField("httpRequests", &R::HttpRequests, kOmitEmpty),
                 MakeField("peakMemoryUsage", &R::PeakMemoryUsage, kOmitEmpty),
                 MakeField("cursorsCreated", &R::CursorsCreated, kOmitEmpty),
                 MakeField("cursorsRearmed", &R::CursorsRearmed, kOmitEmpty),
                 MakeField("cacheHits", &R::CacheHits, kOmitEmpty),
                 MakeField("cacheMisses", &R::CacheMisses, kOmitEmpty));
  }
};

// Used by both CursorPlan and ExplainQueryResultPlan, so a change here alters the cursor and the
// explain records together.
struct PlanCollection {
  std::string Name, Type;
  static constexpr auto Fields() {
    return Table(MakeField("name", &PlanCollection::Name), MakeField("type", &PlanCollection::Type));
  }
};

// Also shared by the two plan records. Its members have no kOmitEmpty, so false flags are written
// out.
struct PlanVariable {
  int64_t ID = 0;
  std::string Name;
  bool IsDataFromCollection = false, IsFullDocumentFromCollection = false;
  static constexpr auto Fields() {
    using R = PlanVariable;
    return Table(MakeField("id", &R::ID), MakeField("name", &R::Name),
                 MakeField("isDataFromCollection", &R::IsDataFromCollection),
                 MakeField("isFullDocumentFromCollection", &R::IsFullDocumentFromCollection));
  }
};

// Close to ExplainQueryResultPlan, but with IsModificationQuery added. The two are separate types,
// so a new plan member has to be added to each one that needs it.
struct CursorPlan {
  std::vector<GenericMap> Nodes;
  std::vector<std::string> Rules;
  std::vector<PlanCollection> Collections;
  std::vector<PlanVariable> Variables;
  double EstimatedCost = 0;
  int64_t EstimatedNrItems = 0;
  bool IsModificationQuery = false;
  static constexpr auto Fields() {
    using R = CursorPlan;
    return Table(MakeField("nodes", &R::Nodes, kOmitEmpty), MakeField("rules", &R::Rules, kOmitEmpty),
                 MakeField("collections", &R::Collections, kOmitEmpty),
                 MakeField("variables", &R::Variables, kOmitEmpty),
                 MakeField("estimatedCost", &R::EstimatedCost, kOmitEmpty),
                 MakeField("estimatedNrItems", &R::EstimatedNrItems, kOmitEmpty),
                 MakeField("isModificationQuery", &R::IsModificationQuery, kOmitEmpty));
  }
};

// "stats" is written even when its counters are all zero, as "stats":{}. The remaining members
// appear only when they hold something.
struct CursorExtra {
  CursorStats Stats;
  GenericMap Profile;
  // Optional, so that an answer without a plan differs from one with an empty plan; GetPlanRaw
  // reports that difference in its bool.
  std::optional<CursorPlan> Plan;
  std::vector<QueryWarning> Warnings;

  // Returns a reference into this record, so it must not be kept longer than the record itself.
  const CursorStats& GetStatistics() const { return Stats; }
  // The plan's JSON and true; nothing and false without a plan.
  Result<std::pair<std::string, bool>> GetPlanRaw() const;
  // Profile is a plain map with no optional around it, so an absent profile and an empty one leave
  // the same state here.
  Result<std::pair<std::string, bool>> GetProfileRaw() const;

  static constexpr auto Fields() {
    using R = CursorExtra;
    return Table(MakeField("stats", &R::Stats), MakeField("profile", &R::Profile, kOmitEmpty),
                 MakeField("plan", &R::Plan, kOmitEmpty), MakeField("warnings", &R::Warnings, kOmitEmpty));
  }
};

// One answer of the cursor interface, used for a batch of results. For
// {"id":"77","hasMore":true,"result":[...]} the ID names the cursor to ask for the next batch. An
// empty ID means that no cursor has to be fetched from or closed later.
struct CursorData {
  std::string Key;
  int64_t Count = 0;
  std::string ID;
  // The batch: the "result" array as written (a cursor reads its elements
  // from it one by one, so that a batch costs its text and no more).
  record::RawJSON Result;
  // Tells whether the server has further batches. The cursor's own HasMore() is wider: it is also
  // true while elements of the batch held are unread.
  bool HasMore = false;
  CursorExtra Extra;
  bool Cached = false;
  // When set, it becomes the last segment of the next request, as in cursor/77/2; when empty, the
  // request goes to cursor/77. A named batch can be asked for again after a failed fetch.
  std::string NextBatchID;
  // Written and read with kInline and an empty name, so "error", "code" and "errorNum" sit beside
  // "id" and "result" and not in an object of their own.
  SorvelError Error;
  static constexpr auto Fields() {
    using R = CursorData;
    return Table(MakeField("_key", &R::Key, kOmitEmpty), MakeField("count", &R::Count, kOmitEmpty),
                 MakeField("id", &R::ID), MakeField("result", &R::Result, kOmitEmpty),
                 MakeField("hasMore", &R::HasMore, kOmitEmpty), MakeField("extra", &R::Extra),
                 MakeField("cached", &R::Cached, kOmitEmpty),
                 MakeField("nextBatchId", &R::NextBatchID, kOmitEmpty), MakeField("", &R::Error, kInline));
  }
};

// Only the rules are dropped when empty. The object itself stays in a query body, as
// "optimizer":{}.
struct QueryOptimizer {
  std::vector<std::string> Rules;
  static constexpr auto Fields() { return Table(MakeField("rules", &QueryOptimizer::Rules, kOmitEmpty)); }
};

// Zero, false and empty lists are not sent, so setting FullCount to false gives the same body as
// never touching it. A member that must be able to send its empty value has to be optional, as
// ForceUnipartAttributeValue is.
struct QueryRequestOptions {
  std::vector<std::string> ShardIds;
  int64_t Profile = 0;
  QueryOptimizer Optimizer;
  // Seconds as a number: a Duration of 250 milliseconds from the context is stored as 0.25.
  double OutriderSyncWait = 0;
  bool FullCount = false;
  int64_t MaxPlans = 0;
  bool Stream = false;
  double MaxRuntime = 0;
  // kOmitEmpty drops an optional only when it holds nothing, so an empty string set on purpose is
  // sent as "".
  std::optional<std::string> ForceUnipartAttributeValue;
  bool FillBlockCache = false;
  bool AllowRetry = false;
  static constexpr auto Fields() {
    using R = QueryRequestOptions;
    return Table(MakeField("shardIds", &R::ShardIds, kOmitEmpty), MakeField("profile", &R::Profile, kOmitEmpty),
                 MakeField("optimizer", &R::Optimizer),
                 MakeField("outriderSyncWait", &R::OutriderSyncWait, kOmitEmpty),
                 MakeField("fullCount", &R::FullCount, kOmitEmpty), MakeField("maxPlans", &R::MaxPlans, kOmitEmpty),
                 MakeField("stream", &R::Stream, kOmitEmpty), MakeField("maxRuntime", &R::MaxRuntime, kOmitEmpty),
                 MakeField("forceUnipartAttributeValue", &R::ForceUnipartAttributeValue, kOmitEmpty),
                 MakeField("fillBlockCache", &R::FillBlockCache, kOmitEmpty),
                 MakeField("allowRetry", &R::AllowRetry, kOmitEmpty));
  }
};

// The body of a query. "query" and "options" are written in each case, so the smallest body for
// the text Q is {"query":"Q","options":{"optimizer":{}}}.
struct QueryRequest {
  bool Count = false;
  int64_t BatchSize = 0;
  bool Cache = false;
  int64_t MemoryLimit = 0;
  // Seconds, fraction included: 1500 milliseconds are sent as 1.5. At 0 the member is left out.
  double TTL = 0;
  std::string Query;
  // Values are raw JSON text. A string has to include its quotes, so the string x is stored as "x"
  // with the quotes in the text.
  GenericMap BindVars;
  QueryRequestOptions Options;

  // Fills the body from the query options of the context (the keys
  // "sorveldb-query-..."), each only when its value has the expected type.
  void ApplyContextSettings(const Context& ctx);

  static constexpr auto Fields() {
    using R = QueryRequest;
    // The order of the entries is the order of the members in the body. Tests compare the whole
    // text, so moving an entry breaks them even though the JSON means the same.
    return Table(MakeField("count", &R::Count, kOmitEmpty), MakeField("batchSize", &R::BatchSize, kOmitEmpty),
                 MakeField("cache", &R::Cache, kOmitEmpty), MakeField("memoryLimit", &R::MemoryLimit, kOmitEmpty),
                 MakeField("ttl", &R::TTL, kOmitEmpty), MakeField("query", &R::Query),
                 MakeField("bindVars", &R::BindVars, kOmitEmpty), MakeField("options", &R::Options));
  }
};

// The query option keys.
extern const OptionKey kKeyQueryCount, kKeyQueryBatchSize, kKeyQueryShardIds, kKeyQueryCache, kKeyQueryMemoryLimit,
    kKeyQueryForceUnipartAttributeValue, kKeyQueryTTL, kKeyQueryOutriderSyncWait, kKeyQueryFullCount,
    kKeyQueryStream, kKeyQueryProfile, kKeyQueryMaxRuntime, kKeyQueryOptimizerRules, kKeyQueryFillBlockCache,
    kKeyQueryAllowRetry;

// A flag missing from the JSON reads as false, and a false flag is left out when written.
struct QueryFlags {
  bool Hidden = false, ClusterOnly = false, CanBeDisabled = false, CanCreateAdditionalPlans = false,
       DisabledByDefault = false, EnterpriseOnly = false;
  static constexpr auto Fields() {
    using R = QueryFlags;
    return Table(MakeField("hidden", &R::Hidden, kOmitEmpty), MakeField("clusterOnly", &R::ClusterOnly, kOmitEmpty),
                 MakeField("canBeDisabled", &R::CanBeDisabled, kOmitEmpty),
                 MakeField("canCreateAdditionalPlans", &R::CanCreateAdditionalPlans, kOmitEmpty),
                 MakeField("disabledByDefault", &R::DisabledByDefault, kOmitEmpty),
                 MakeField("enterpriseOnly", &R::EnterpriseOnly, kOmitEmpty));
  }
};

struct QueryRule {
  std::string Name;
  QueryFlags Flags;
  static constexpr auto Fields() {
    return Table(MakeField("name", &QueryRule::Name), MakeField("flags", &QueryRule::Flags));
  }
};

struct ExplainQueryOptimizerOptions {
  std::vector<std::string> Rules;
  static constexpr auto Fields() {
    return Table(MakeField("rules", &ExplainQueryOptimizerOptions::Rules, kOmitEmpty));
  }
};

struct ExplainQueryOptions {
  bool AllPlans = false;
  // Optional, unlike AllPlans: a limit of 0 that was set on purpose is written, while an unset one
  // is not.
  std::optional<int64_t> MaxNumberOfPlans;
  ExplainQueryOptimizerOptions Optimizer;
  static constexpr auto Fields() {
    using R = ExplainQueryOptions;
    return Table(MakeField("allPlans", &R::AllPlans, kOmitEmpty),
                 MakeField("maxNumberOfPlans", &R::MaxNumberOfPlans, kOmitEmpty),
                 MakeField("optimizer", &R::Optimizer));
  }
};

// NodesRaw is the member called "nodes" in the JSON; its values are kept as raw JSON text, like
// the nodes of CursorPlan.
struct ExplainQueryResultPlan {
  std::vector<GenericMap> NodesRaw;
  std::vector<std::string> Rules;
  std::vector<PlanCollection> Collections;
  std::vector<PlanVariable> Variables;
  double EstimatedCost = 0;
  int64_t EstimatedNrItems = 0;
  static constexpr auto Fields() {
    using R = ExplainQueryResultPlan;
    return Table(MakeField("nodes", &R::NodesRaw, kOmitEmpty), MakeField("rules", &R::Rules, kOmitEmpty),
                 MakeField("collections", &R::Collections, kOmitEmpty),
                 MakeField("variables", &R::Variables, kOmitEmpty),
                 MakeField("estimatedCost", &R::EstimatedCost, kOmitEmpty),
                 MakeField("estimatedNrItems", &R::EstimatedNrItems, kOmitEmpty));
  }
};

struct ExplainQueryResultExecutionStats {
  int64_t RulesExecuted = 0, RulesSkipped = 0, PlansCreated = 0;
  uint64_t PeakMemoryUsage = 0;
  // Kept as the plain number from the JSON; there is no conversion to a Duration as in
  // CursorStats.
  double ExecutionTime = 0;
  static constexpr auto Fields() {
    using R = ExplainQueryResultExecutionStats;
    return Table(MakeField("rulesExecuted", &R::RulesExecuted, kOmitEmpty),
                 MakeField("rulesSkipped", &R::RulesSkipped, kOmitEmpty),
                 MakeField("plansCreated", &R::PlansCreated, kOmitEmpty),
                 MakeField("peakMemoryUsage", &R::PeakMemoryUsage, kOmitEmpty),
                 MakeField("executionTime", &R::ExecutionTime, kOmitEmpty));
  }
};

// "plan" and "stats" are written even when default. "plans" is a separate list, so a reader must
// look at the member that fits the request: one plan or several.
struct ExplainQueryResult {
  ExplainQueryResultPlan Plan;
  std::vector<ExplainQueryResultPlan> Plans;
  std::vector<std::string> Warnings;
  ExplainQueryResultExecutionStats Stats;
  // Three states: true, false, and not stated in the answer.
  std::optional<bool> Cacheable;
  static constexpr auto Fields() {
    using R = ExplainQueryResult;
    return Table(MakeField("plan", &R::Plan), MakeField("plans", &R::Plans, kOmitEmpty),
                 MakeField("warnings", &R::Warnings, kOmitEmpty), MakeField("stats", &R::Stats),
                 MakeField("cacheable", &R::Cacheable, kOmitEmpty));
  }
};

struct TransactionStatus : record::TextType {
  using TextType::TextType;
};

// Empty lists are left out, so {{"r"}, {}, {}} becomes {"read":["r"]} and three empty lists become
// {}. Callers fill it by position, so the order of the members must stay read, write, exclusive.
struct TransactionCollections {
  std::vector<std::string> Read, Write, Exclusive;
  static constexpr auto Fields() {
    using R = TransactionCollections;
    return Table(MakeField("read", &R::Read, kOmitEmpty), MakeField("write", &R::Write, kOmitEmpty),
                 MakeField("exclusive", &R::Exclusive, kOmitEmpty));
  }
};

// Has no Fields(), so it is not a record that can be written as it stands. The lock timeout needs
// converting: 1500 milliseconds are sent as "lockTimeout":1.5.
struct BeginTransactionOptions {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  Duration LockTimeout{0};
  uint64_t MaxTransactionSize = 0;
};

// Picks the status out of the transaction answer; the "id" that comes beside it is not kept.
struct TransactionStatusRecord {
  quorvex::TransactionStatus Status;
  static constexpr auto Fields() { return Table(MakeField("status", &TransactionStatusRecord::Status)); }
};

// Also without Fields(). Its body follows other rules than the records above: with null options,
// "maxTransactionSize":0, "waitForSync":false and "params":null are written out, while the unset
// optional members are absent.
struct TransactionOptions {
  int64_t MaxTransactionSize = 0;
  std::optional<int64_t> LockTimeout;
  bool WaitForSync = false;
  std::optional<int64_t> IntermediateCommitCount;
  // Each parameter is JSON text already, so a string brings its own quotes.
  std::vector<record::RawJSON> Params;
  std::optional<int64_t> IntermediateCommitSize;
  std::vector<std::string> ReadCollections, WriteCollections, ExclusiveCollections;
};

}  // namespace vivodareze::quorvex
