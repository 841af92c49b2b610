// Queries and their cursors. A cursor keeps the server's current batch as
// its raw text and hands its documents out one at a time, exactly as they
// came; it fetches the next batch when the current one is used up and
// deletes the server-side cursor when closed.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/document_records.h"

namespace vivodareze::jsonscan {
class ArrivingFraming;
}  // namespace vivodareze::jsonscan

namespace vivodareze::quorvex::v2::sorveldb {

class Database;

struct QuerySubOptionsOptimizer {
  std::vector<std::string> Rules;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("rules", &QuerySubOptionsOptimizer::Rules, record::kOmitEmpty));
  }
};

struct QuerySubOptions {
  std::vector<std::string> ShardIds;
  uint64_t Profile = 0;
  QuerySubOptionsOptimizer Optimizer;
  double OutriderSyncWait = 0;
  bool FullCount = false;
  int64_t MaxPlans = 0;
  bool Stream = false;
  double MaxRuntime = 0;
  bool FillBlockCache = false;
  bool AllowRetry = false;

  static constexpr auto Fields() {
    using R = QuerySubOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("shardIds", &R::ShardIds, kOmitEmpty),
                 MakeField("profile", &R::Profile, kOmitEmpty),
                 MakeField("optimizer", &R::Optimizer),
                 MakeField("outriderSyncWait", &R::OutriderSyncWait, kOmitEmpty),
                 MakeField("fullCount", &R::FullCount, kOmitEmpty),
                 MakeField("maxPlans", &R::MaxPlans, kOmitEmpty),
                 MakeField("stream", &R::Stream, kOmitEmpty),
                 MakeField("maxRuntime", &R::MaxRuntime, kOmitEmpty),
                 MakeField("fillBlockCache", &R::FillBlockCache, kOmitEmpty),
                 MakeField("allowRetry", &R::AllowRetry, kOmitEmpty));
  }
};

struct QueryOptions {
  bool Count = false;
  int64_t BatchSize = 0;
  bool Cache = false;
  int64_t MemoryLimit = 0;
  double TTL = 0;
  // Bind parameters as JSON texts.
  std::map<std::string, record::RawJSON> BindVars;
  QuerySubOptions Options;

  static constexpr auto Fields() {
    using R = QueryOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("count", &R::Count, kOmitEmpty),       MakeField("batchSize", &R::BatchSize, kOmitEmpty),
                 MakeField("cache", &R::Cache, kOmitEmpty),       MakeField("memoryLimit", &R::MemoryLimit, kOmitEmpty),
                 MakeField("ttl", &R::TTL, kOmitEmpty),           MakeField("bindVars", &R::BindVars, kOmitEmpty),
                 MakeField("options", &R::Options));
  }
};

struct CursorStats {
  int64_t WritesExecutedInt = 0;
  int64_t WritesIgnoredInt = 0;
  int64_t ScannedFullInt = 0;
  int64_t ScannedIndexInt = 0;
  int64_t FilteredInt = 0;
  int64_t FullCountInt = 0;
  double ExecutionTimeInt = 0;
  uint64_t HTTPRequests = 0;
  uint64_t PeakMemoryUsage = 0;
  uint64_t CursorsCreated = 0;
  uint64_t CursorsRearmed = 0;
  uint64_t CacheHits = 0;
  uint64_t CacheMisses = 0;

  static constexpr auto Fields() {
    using R = CursorStats;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("writesExecuted", &R::WritesExecutedInt, kOmitEmpty),
                 MakeField("writesIgnored", &R::WritesIgnoredInt, kOmitEmpty),
                 MakeField("scannedFull", &R::ScannedFullInt, kOmitEmpty),
                 MakeField("scannedIndex", &R::ScannedIndexInt, kOmitEmpty),
                 MakeField("filtered", &R::FilteredInt, kOmitEmpty),
                 MakeField("fullCount", &R::FullCountInt, kOmitEmpty),
                 MakeField("executionTime", &R::ExecutionTimeInt, kOmitEmpty),
                 MakeField("httpRequests", &R::HTTPRequests, kOmitEmpty),
                 MakeField("peakMemoryUsage", &R::PeakMemoryUsage, kOmitEmpty),
                 MakeField("cursorsCreated", &R::CursorsCreated, kOmitEmpty),
                 MakeField("cursorsRearmed", &R::CursorsRearmed, kOmitEmpty),
                 MakeField("cacheHits", &R::CacheHits, kOmitEmpty),
                 MakeField("cacheMisses", &R::CacheMisses, kOmitEmpty));
  }
};

struct CursorPlanCollection {
  std::string Name, Type;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("name", &CursorPlanCollection::Name),
                         record::MakeField("type", &CursorPlanCollection::Type));
  }
};

struct CursorPlanVariable {
  int64_t ID = 0;
  std::string Name;
  bool IsDataFromCollection = false;
  bool IsFullDocumentFromCollection = false;
  static constexpr auto Fields() {
    using R = CursorPlanVariable;
    return record::Table(record::MakeField("id", &R::ID), record::MakeField("name", &R::Name),
                         record::MakeField("isDataFromCollection", &R::IsDataFromCollection),
                         record::MakeField("isFullDocumentFromCollection", &R::IsFullDocumentFromCollection));
  }
};

struct CursorPlan {
  std::vector<std::map<std::string, record::RawJSON>> Nodes;
  std::vector<std::string> Rules;
  std::vector<CursorPlanCollection> Collections;
  std::vector<CursorPlanVariable> Variables;
  double EstimatedCost = 0;
  int64_t EstimatedNrItems = 0;
  bool IsModificationQuery = false;

  static constexpr auto Fields() {
    using R = CursorPlan;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("nodes", &R::Nodes, kOmitEmpty),
                 MakeField("rules", &R::Rules, kOmitEmpty),
                 MakeField("collections", &R::Collections, kOmitEmpty),
                 MakeField("variables", &R::Variables, kOmitEmpty),
                 MakeField("estimatedCost", &R::EstimatedCost, kOmitEmpty),
                 MakeField("estimatedNrItems", &R::EstimatedNrItems, kOmitEmpty),
                 MakeField("isModificationQuery", &R::IsModificationQuery, kOmitEmpty));
  }
};

struct CursorExtra {
  CursorStats Stats;
  CursorPlan Plan;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("stats", &CursorExtra::Stats), record::MakeField("plan", &CursorExtra::Plan));
  }
};

// The state of the last reply; members missing from a reply keep their values.
struct CursorData {
  int64_t Count = 0;
  std::string ID;
  // The batch as its raw array text, when a reply is decoded into this
  // record; a cursor keeps its batch apart (CursorBatch).
  std::optional<record::RawJSON> Result;
  std::string NextBatchID;
  bool HasMore = false;
  CursorExtra Extra;

  static constexpr auto Fields() {
    using R = CursorData;
    using record::MakeField;
    return Table(MakeField("count", &R::Count),   MakeField("id", &R::ID),
                 MakeField("result", &R::Result), MakeField("nextBatchId", &R::NextBatchID),
                 MakeField("hasMore", &R::HasMore), MakeField("extra", &R::Extra));
  }
};

struct ExplainQueryOptimizerOptions {
  std::vector<std::string> Rules;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("rules", &ExplainQueryOptimizerOptions::Rules, record::kOmitEmpty));
  }
};

struct ExplainQueryOptions {
  bool AllPlans = false;
  std::optional<int64_t> MaxNumberOfPlans;
  ExplainQueryOptimizerOptions Optimizer;
  static constexpr auto Fields() {
    using R = ExplainQueryOptions;
    return record::Table(record::MakeField("allPlans", &R::AllPlans, record::kOmitEmpty),
                         record::MakeField("maxNumberOfPlans", &R::MaxNumberOfPlans, record::kOmitEmpty),
                         record::MakeField("optimizer", &R::Optimizer));
  }
};

struct ExplainQueryResultPlan {
  std::vector<std::map<std::string, record::RawJSON>> NodesRaw;
  std::vector<std::string> Rules;
  std::vector<CursorPlanCollection> Collections;
  std::vector<CursorPlanVariable> Variables;
  double EstimatedCost = 0;
  int64_t EstimatedNrItems = 0;
  static constexpr auto Fields() {
    using R = ExplainQueryResultPlan;
    using record::MakeField;
    return Table(MakeField("nodes", &R::NodesRaw),         MakeField("rules", &R::Rules),
                 MakeField("collections", &R::Collections), MakeField("variables", &R::Variables),
                 MakeField("estimatedCost", &R::EstimatedCost), MakeField("estimatedNrItems", &R::EstimatedNrItems));
  }
};

struct ExplainQueryResultExecutionStats {
  int64_t RulesExecuted = 0;
  int64_t RulesSkipped = 0;
  int64_t PlansCreated = 0;
  uint64_t PeakMemoryUsage = 0;
  double ExecutionTime = 0;
  static constexpr auto Fields() {
    using R = ExplainQueryResultExecutionStats;
    using record::MakeField;
    return Table(MakeField("rulesExecuted", &R::RulesExecuted), MakeField("rulesSkipped", &R::RulesSkipped),
                 MakeField("plansCreated", &R::PlansCreated), MakeField("peakMemoryUsage", &R::PeakMemoryUsage),
                 MakeField("executionTime", &R::ExecutionTime));
  }
};

struct ExplainQueryResult {
  ExplainQueryResultPlan Plan;
  std::vector<ExplainQueryResultPlan> Plans;
  std::vector<std::string> Warnings;
  ExplainQueryResultExecutionStats Stats;
  std::optional<bool> Cacheable;
  static constexpr auto Fields() {
    using R = ExplainQueryResult;
    using record::MakeField;
    return Table(MakeField("plan", &R::Plan), MakeField("plans", &R::Plans), MakeField("warnings", &R::Warnings),
                 MakeField("stats", &R::Stats), MakeField("cacheable", &R::Cacheable));
  }
};

// One document of a batch: its place in the reply's body and where its
// identity ("_key", "_id", "_rev") is written there; the identity's texts
// are made only when the document is handed out.
struct CursorEntry {
  // A text in the body: its offset and size.
  struct Text {
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  size_t offset = 0;
  size_t size = 0;
  std::array<Text, 3> identity;
  // The identity decoded, when one of its texts was written with escapes.
  std::shared_ptr<const DocumentMeta> decoded;

  DocumentMeta Meta(std::string_view body) const;
};

// A cursor reply's body kept whole: the batch it carried is a view into
// it, so a batch is neither copied nor read twice from fresh memory.
struct CursorBatch {
  std::string body;
  size_t offset = 0;
  size_t size = 0;
  bool present = false;
  // The batch's documents, when they were found while the reply was read
  // (an array of objects); else the cursor looks for them itself.
  std::vector<CursorEntry> entries;
  bool indexed = false;
  std::string_view text() const { return std::string_view(body).substr(offset, size); }
};

class Cursor {
 public:
  // The batch comes from `batch` when present, else from data.Result.
  Cursor(std::shared_ptr<quorvex::v2::sorveldb::Database> db, CursorData data, CursorBatch batch = {});

  Result<void> Close();
  Result<void> CloseWithContext(const Context& ctx);
  int64_t Count();
  // Unread documents in the current batch, or further batches on the server.
  bool HasMore();
  bool HasMoreBatches();
  CursorPlan Plan();
  CursorStats Statistics();
  // The next document into the target (IntoRawJSON hands over its bytes);
  // the end is NoMoreDocumentsError.
  Result<DocumentMeta> ReadDocument(const Context& ctx, const quorvex::v2::connection::Target& target);
  // The next batch, whole, into the target.
  Result<void> ReadNextBatch(const Context& ctx, const quorvex::v2::connection::Target& target);
  // The batch last asked for, again.
  Result<void> RetryReadBatch(const Context& ctx, const quorvex::v2::connection::Target& target);

 private:
  // Whether the reply carried a batch (which then replaced the current one).
  Result<bool> GetNextBatch(const Context& ctx, const std::string& batch_id);
  void LoadBatchLocked();

  std::shared_ptr<quorvex::v2::sorveldb::Database> db_;
  std::mutex mu_;  // held by ReadDocument and CloseWithContext
  bool closed_ = false;
  CursorData data_;
  CursorBatch batch_text_;
  // The current batch: its documents' places in the reply's body and their
  // identities; or, for a batch of other values than objects, the array
  // read element by element.
  std::vector<CursorEntry> entries_;
  size_t next_entry_ = 0;
  // The room of a used-up batch's entries, for the next batch's.
  std::vector<CursorEntry> spare_entries_;
  // Frames each next batch's reply while it arrives; kept for its room.
  std::shared_ptr<jsonscan::ArrivingFraming> framing_;
  bool indexed_ = false;
  quorvex::v2::connection::Array batch_;
  bool has_batch_ = false;
  bool BatchHasMore();
  struct RetryData {
    std::string cursor_id;
    std::string current_batch_id;
  };
  std::optional<RetryData> retry_;
};

}  // namespace vivodareze::quorvex::v2::sorveldb
