// What the vertex and edge collection handles of a named graph share: their
// name, graph and path, their removal from the graph, and every call that is
// not a document write, which they hand on to the plain collection of the
// same name (its collection and index routes, its index handles).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/graph.h"

namespace vivodareze::quorvex::graph_collection_internal {

class GraphCollectionHandle : public Collection {
 public:
  // kind is "vertex" or "edge": the graph route below which the collection's
  // own requests go. The graph's path, database and connection are taken
  // from g once.
  GraphCollectionHandle(std::string name, GraphPtr g, std::string_view kind);

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

  Result<CollectionStatus> Status(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
  // No partial checksum comes back with an error.
  std::pair<CollectionChecksum, Error> Checksum(const Context& ctx, bool with_revisions, bool with_data) override;
  Result<CollectionProperties> Properties(const Context& ctx) override;
  Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) override;
  Result<CollectionShards> Shards(const Context& ctx, bool details) override;
  Result<void> Load(const Context& ctx) override;
  Result<void> Unload(const Context& ctx) override;
  // Takes the collection out of the graph; the context's request options do
  // not apply.
  Result<void> Remove(const Context& ctx) override;
  Result<void> Truncate(const Context& ctx) override;

  // Indexes belong to the plain collection of the same name: its index
  // routes, its index handles.
  Result<IndexPtr> Index(const Context& ctx, std::string_view name) override;
  Result<bool> IndexExists(const Context& ctx, std::string_view name) override;
  Result<std::vector<IndexPtr>> Indexes(const Context& ctx) override;
  Result<std::pair<IndexPtr, bool>> EnsureFullTextIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                        const EnsureFullTextIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureGeoIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                   const EnsureGeoIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureHashIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                    const EnsureHashIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureInvertedIndex(const Context& ctx,
                                                        const InvertedIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsurePersistentIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                          const EnsurePersistentIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureSkipListIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                        const EnsureSkipListIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureTTLIndex(const Context& ctx, std::string_view field, int64_t expire_after,
                                                   const EnsureTTLIndexOptions* options) override;
  Result<std::pair<IndexPtr, bool>> EnsureZKDIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                   const EnsureZKDIndexOptions* options) override;

  // Existence and import use the plain collection's routes.
  Result<bool> DocumentExists(const Context& ctx, std::string_view key) override;
  Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const Body& documents,
                                                   const ImportDocumentOptions* options) override;

 protected:
  // "<graph path>/<kind>/<name>", the name one segment.
  std::string RelPath() const;
  // The plain collection of the same name in the graph's database, made
  // anew for each call.
  Result<CollectionPtr> Plain() const;

  std::string name_;
  GraphPtr g_;
  std::string graph_path_;
  DatabasePtr db_;
  ConnectionPtr conn_;
  std::string_view kind_;
};

}  // namespace vivodareze::quorvex::graph_collection_internal
