// The vertex collection handle's implementation, shared by the files that
// define its calls (vertex_collection.cpp, vertex_documents.cpp).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/graph.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex::vertex_internal {

class VertexCollectionHandle : public Collection {
 public:
  VertexCollectionHandle(std::string name, GraphPtr g, ConnectionPtr conn)
      : name_(std::move(name)), g_(std::move(g)), conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return g_->Database(); }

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

  // Documents go through the graph's vertex routes, one request per
  // document; a single call answers empty metadata with its error.
  // Existence and import use the plain collection's routes.
  Result<bool> DocumentExists(const Context& ctx, std::string_view key) override;
  std::pair<DocumentMeta, Error> ReadDocument(const Context& ctx, std::string_view key, const Target& result) override;
  // results must be a list with one slot per key.
  Result<DocumentBatch> ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                      const Target& results) override;
  std::pair<DocumentMeta, Error> CreateDocument(const Context& ctx, const Body& document) override;
  Result<DocumentBatch> CreateDocuments(const Context& ctx, const Body& documents) override;
  std::pair<DocumentMeta, Error> UpdateDocument(const Context& ctx, std::string_view key, const Body& update) override;
  Result<DocumentBatch> UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                        const Body& updates) override;
  std::pair<DocumentMeta, Error> ReplaceDocument(const Context& ctx, std::string_view key,
                                                 const Body& document) override;
  Result<DocumentBatch> ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                         const Body& documents) override;
  std::pair<DocumentMeta, Error> RemoveDocument(const Context& ctx, std::string_view key) override;
  Result<DocumentBatch> RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) override;
  Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const Body& documents,
                                                   const ImportDocumentOptions* options) override;

 private:
  // What one document's request gave: its metadata, the settings the
  // context's options produced, and the error.
  struct Outcome {
    DocumentMeta meta;
    ContextSettings settings;
    Error err;
  };
  Outcome ReadOne(const Context& ctx, std::string_view key, const Target& result);
  Outcome CreateOne(const Context& ctx, const Body& document);
  // PATCH (update) or PUT (replace).
  Outcome WriteOne(const Context& ctx, std::string_view method, std::string_view key, const Body& body);
  Outcome RemoveOne(const Context& ctx, std::string_view key);
  // The update and replace lists: element i under key i, or under its own
  // "_key" without keys.
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what);

  // "<graph path>/vertex/<collection>".
  std::string RelPath() const;
  // The plain collection of the same name in the graph's database.
  Result<CollectionPtr> Plain() const;

  std::string name_;
  GraphPtr g_;
  ConnectionPtr conn_;
};

}  // namespace vivodareze::quorvex::vertex_internal
