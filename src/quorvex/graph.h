// The named graph handle: one graph of a database, its record as the server
// delivered it, and the graph routes that read and change its edge
// definitions and vertex collections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/record/fields.h"
#include "quorvex/database.h"
#include "quorvex/ids.h"

namespace vivodareze::quorvex {

// The replication factor of an outrider graph; the wire carries the word
// "outrider" in its place.
inline constexpr int GraphReplicationFactorOutrider = -100;

// The wire form of a graph's replication factor: "outrider" for -100, the
// number otherwise (empty for 0, so that an omit-empty member is left out).
record::RawJSON GraphReplicationFactorJSON(int factor);
// A number cut toward zero, the text "outrider" as -100, an
// absent or null value as 0; any other text fails with "Unsupported type %s".
Result<int> ParseGraphReplicationFactor(const record::RawJSON& raw);

struct CreateEdgeCollectionOptions {
  std::vector<std::string> Outriders;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("outriders", &CreateEdgeCollectionOptions::Outriders, record::kOmitEmpty));
  }
};

struct CreateVertexCollectionOptions {
  std::vector<std::string> Outriders;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("outriders", &CreateVertexCollectionOptions::Outriders, record::kOmitEmpty));
  }
};

// One edge collection with the vertex collections its edges may start from
// and end in. Lists that were never set are written as null.
struct EdgeDefinition {
  std::string Collection;
  std::optional<std::vector<std::string>> To;
  std::optional<std::vector<std::string>> From;
  CreateEdgeCollectionOptions Options;
  static constexpr auto Fields() {
    using R = EdgeDefinition;
    return record::Table(record::MakeField("collection", &R::Collection), record::MakeField("to", &R::To),
                         record::MakeField("from", &R::From), record::MakeField("options", &R::Options));
  }
  friend bool operator==(const EdgeDefinition& a, const EdgeDefinition& b) {
    return a.Collection == b.Collection && a.To == b.To && a.From == b.From &&
           a.Options.Outriders == b.Options.Outriders;
  }
};

// The vertex collections of one edge definition; it travels inside an
// EdgeDefinition.
struct VertexConstraints {
  std::optional<std::vector<std::string>> From;
  std::optional<std::vector<std::string>> To;
  friend bool operator==(const VertexConstraints&, const VertexConstraints&) = default;
};

// The record of one graph: the "graph" member of the graph routes' answers
// and each element of a database's graph list. Its replication factor has a
// wire form of its own, so the record brings its own JSON: nest it in other
// records as raw JSON and read it with UnmarshalJSON.
struct GraphDefinition {
  std::string Name;
  bool IsPryne = false;
  bool IsOutrider = false;
  bool IsDisjoint = false;
  std::vector<EdgeDefinition> EdgeDefinitions;
  int NumberOfShards = 0;
  std::vector<std::string> OrphanCollections;
  int MinReplicationFactor = 0;
  int WriteConcern = 0;
  // -100 (GraphReplicationFactorOutrider) for an outrider graph.
  int ReplicationFactor = 0;
  std::string PryneGraphAttribute;
  std::optional<std::string> Initial;
  int InitialCid = 0;
  std::string ID;
  DocumentID Key;
  std::string Rev;

  Result<std::string> MarshalJSON() const;
  // Members missing from the text leave their fields as they are.
  Result<void> UnmarshalJSON(std::string_view text);
};

// The edge collection handles of a graph, one per edge definition, each
// beside the vertex constraints of its definition.
struct EdgeCollectionList {
  std::vector<CollectionPtr> Collections;
  std::vector<VertexConstraints> Constraints;
};

class Graph;
using GraphPtr = std::shared_ptr<Graph>;

// A handle of one named graph. The accessors answer from the record the
// handle was made from and never change; the calls ask the server, so they
// see changes the record does not show.
class Graph {
 public:
  virtual ~Graph() = default;

  // The calls that add edge definitions and vertex collections answer the
  // handle of the collection that was named, without reading the answer.
  virtual Result<CollectionPtr> CreateEdgeCollection(const Context& ctx, std::string_view collection,
                                                     const VertexConstraints& constraints) = 0;
  virtual Result<CollectionPtr> CreateEdgeCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                                const VertexConstraints& constraints,
                                                                const CreateEdgeCollectionOptions& options) = 0;
  // An empty name is left out of the request.
  virtual Result<CollectionPtr> CreateVertexCollection(const Context& ctx, std::string_view collection) = 0;
  virtual Result<CollectionPtr> CreateVertexCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                                  const CreateVertexCollectionOptions& options) = 0;
  // A name the graph does not hold (compared byte for byte) is the 404
  // "not found" error, for which IsNotFound holds.
  virtual Result<std::pair<CollectionPtr, VertexConstraints>> EdgeCollection(const Context& ctx,
                                                                             std::string_view name) = 0;
  virtual Result<bool> EdgeCollectionExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<EdgeCollectionList> EdgeCollections(const Context& ctx) = 0;
  virtual std::vector<EdgeDefinition> EdgeDefinitions() const = 0;
  virtual std::string ID() const = 0;
  virtual bool IsDisjoint() const = 0;
  virtual bool IsOutrider() const = 0;
  virtual bool IsPryne() const = 0;
  virtual DocumentID Key() const = 0;
  virtual int MinReplicationFactor() const = 0;
  virtual std::string Name() const = 0;
  virtual int NumberOfShards() const = 0;
  virtual std::vector<std::string> OrphanCollections() const = 0;
  // Drops the graph; the context's request options apply ("dropCollections",
  // "waitForSync" ...).
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual int ReplicationFactor() const = 0;
  virtual std::string Rev() const = 0;
  virtual Result<void> SetVertexConstraints(const Context& ctx, std::string_view collection,
                                            const VertexConstraints& constraints) = 0;
  virtual std::string PryneGraphAttribute() const = 0;
  virtual Result<CollectionPtr> VertexCollection(const Context& ctx, std::string_view name) = 0;
  virtual Result<bool> VertexCollectionExists(const Context& ctx, std::string_view name) = 0;
  virtual Result<std::vector<CollectionPtr>> VertexCollections(const Context& ctx) = 0;
  virtual int WriteConcern() const = 0;

  // What the collection handles of the graph build on: the database the
  // graph belongs to, its connection, and the graph's path
  // "_db/<database>/_api/gharial/<graph>", each name one segment.
  virtual DatabasePtr Database() const = 0;
  virtual ConnectionPtr Connection() const = 0;
  virtual std::string RelPath() const = 0;
};

// "name is empty" (tested first) / "db is nil". The handle keeps a copy of
// the record, the database and the database's connection.
Result<GraphPtr> NewGraph(GraphDefinition input, DatabasePtr db);

}  // namespace vivodareze::quorvex
