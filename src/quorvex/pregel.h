// Records of graph-processing (Pregel) jobs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"

namespace vivodareze::quorvex {

// A type of its own over plain text, so that signatures tell an algorithm from a job state. No
// list of allowed names is enforced here.
struct PregelAlgorithm : record::TextType {
  using TextType::TextType;
};
struct PregelJobState : record::TextType {
  using TextType::TextType;
};

using PregelGenericMap = std::map<std::string, record::RawJSON>;

// The algorithm is written even when empty, and the other members only when filled: with just
// "pagerank" set, the body is {"algorithm":"pagerank"}.
struct PregelJobOptions {
  PregelAlgorithm Algorithm;
  std::string GraphName;
  std::vector<std::string> VertexCollections, EdgeCollections;
  // The values are JSON text, so a string parameter must bring its own quotes.
  PregelGenericMap Params;
  static constexpr auto Fields() {
    using R = PregelJobOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    // Table is found through the namespace of its arguments, which is why it needs no using
    // declaration beside the two above.
    return Table(MakeField("algorithm", &R::Algorithm), MakeField("graphName", &R::GraphName, kOmitEmpty),
                 MakeField("vertexCollections", &R::VertexCollections, kOmitEmpty),
                 MakeField("edgeCollections", &R::EdgeCollections, kOmitEmpty),
                 MakeField("params", &R::Params, kOmitEmpty));
  }
};

// Zero counters are left out when written, and a counter missing from an answer reads as 0, so the
// two cases cannot be told apart.
struct GraphStoreStatus {
  uint64_t VerticesLoaded = 0, EdgesLoaded = 0, MemoryBytesUsed = 0, VerticesStored = 0;
  static constexpr auto Fields() {
    using R = GraphStoreStatus;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("verticesLoaded", &R::VerticesLoaded, kOmitEmpty),
                 MakeField("edgesLoaded", &R::EdgesLoaded, kOmitEmpty),
                 MakeField("memoryBytesUsed", &R::MemoryBytesUsed, kOmitEmpty),
                 MakeField("verticesStored", &R::VerticesStored, kOmitEmpty));
  }
};

struct GSSStatus {
  uint64_t VerticesProcessed = 0, MessagesSent = 0, MessagesReceived = 0, MemoryBytesUsedForMessages = 0;
  static constexpr auto Fields() {
    using R = GSSStatus;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("verticesProcessed", &R::VerticesProcessed, kOmitEmpty),
                 MakeField("messagesSent", &R::MessagesSent, kOmitEmpty),
                 MakeField("messagesReceived", &R::MessagesReceived, kOmitEmpty),
                 MakeField("memoryBytesUsedForMessages", &R::MemoryBytesUsedForMessages, kOmitEmpty));
  }
};

// Wraps the list in an object because the JSON nests it under "items" instead of giving a bare
// array.
struct AllGSSStatus {
  std::vector<GSSStatus> Items;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("items", &AllGSSStatus::Items, record::kOmitEmpty));
  }
};

struct AggregatedStatus {
  record::Timestamp TimeStamp;
  // The type needs its quorvex:: prefix: inside this struct the plain name GraphStoreStatus means
  // the member. The same holds for AllGSSStatus below.
  std::optional<quorvex::GraphStoreStatus> GraphStoreStatus;
  std::optional<quorvex::AllGSSStatus> AllGSSStatus;
  static constexpr auto Fields() {
    using R = AggregatedStatus;
    return record::Table(record::MakeField("timeStamp", &R::TimeStamp),
                         record::MakeField("graphStoreStatus", &R::GraphStoreStatus, record::kOmitEmpty),
                         record::MakeField("allGssStatus", &R::AllGSSStatus, record::kOmitEmpty));
  }
};

struct PregelRunDetails {
  std::optional<quorvex::AggregatedStatus> AggregatedStatus;
  // The mapped value is optional, so a worker can be listed by its key and still have no status.
  std::map<std::string, std::optional<quorvex::AggregatedStatus>> WorkerStatus;
  static constexpr auto Fields() {
    using R = PregelRunDetails;
    return record::Table(record::MakeField("aggregatedStatus", &R::AggregatedStatus, record::kOmitEmpty),
                         record::MakeField("workerStatus", &R::WorkerStatus, record::kOmitEmpty));
  }
};

// The ID and the two timestamps are written even when unset; the other members are dropped when
// empty. An answer may carry far fewer members, down to the ID alone.
struct PregelJob {
  std::string ID;
  PregelAlgorithm Algorithm;
  record::Timestamp Created, Started;
  uint64_t TTL = 0;
  PregelJobState State;
  // Starts at 0 and is left out at 0, so a job whose answer has no "gss" looks the same as one at
  // 0.
  uint64_t Gss = 0;
  double TotalRuntime = 0, StartupTime = 0, ComputationTime = 0, StorageTime = 0;
  std::vector<double> GSSTimes;
  std::vector<PregelGenericMap> Reports;
  uint64_t VertexCount = 0, EdgeCount = 0;
  // Optional, to keep an explicit false apart from a missing member. A plain bool with kOmitEmpty
  // would lose that difference.
  std::optional<bool> UseMemoryMaps;
  std::optional<PregelRunDetails> Detail;
  static constexpr auto Fields() {
    using R = PregelJob;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("id", &R::ID), MakeField("algorithm", &R::Algorithm, kOmitEmpty),
                 MakeField("created", &R::Created), MakeField("started", &R::Started),
                 MakeField("ttl", &R::TTL, kOmitEmpty), MakeField("state", &R::State, kOmitEmpty),
                 MakeField("gss", &R::Gss, kOmitEmpty), MakeField("totalRuntime", &R::TotalRuntime, kOmitEmpty),
                 MakeField("startupTime", &R::StartupTime, kOmitEmpty),
                 MakeField("computationTime", &R::ComputationTime, kOmitEmpty),
                 MakeField("storageTime", &R::StorageTime, kOmitEmpty),
                 MakeField("gssTimes", &R::GSSTimes, kOmitEmpty), MakeField("reports", &R::Reports, kOmitEmpty),
                 MakeField("vertexCount", &R::VertexCount, kOmitEmpty),
                 MakeField("edgeCount", &R::EdgeCount, kOmitEmpty),
                 MakeField("useMemoryMaps", &R::UseMemoryMaps, kOmitEmpty),
                 MakeField("detail", &R::Detail, kOmitEmpty));
  }
};

}  // namespace vivodareze::quorvex
