// The collection handle's implementation, shared by the files that define
// its calls (collection.cpp, document.cpp).
#pragma once

#include <initializer_list>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"

namespace vivodareze::quorvex::collection_internal {

// The body of a collection's creation: the name and, when given, the
// options (-1 as the replication factor "outrider").
Body CreateCollectionBody(std::string_view name, const CreateCollectionOptions* options);

// The merge entries of a batch: "_key" and/or "_rev" per document; none
// when neither keys nor revisions are given.
Result<std::optional<std::vector<MergeMap>>> CreateMergeArray(const std::vector<std::string>* keys,
                                                              const std::vector<std::string>* revisions);

// Splits a batch answer into one metadata record and one error per
// document. Positions the answer holds no element for get an error.
Result<DocumentBatch> ParseResponseArray(Response& resp, size_t count, const Target* results,
                                         const ContextSettings& settings);

class CollectionHandle : public Collection, public std::enable_shared_from_this<CollectionHandle> {
 public:
  CollectionHandle(std::string name, DatabasePtr db, ConnectionPtr conn)
      : name_(std::move(name)), db_(std::move(db)), conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

  Result<CollectionStatus> Status(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
  ValueWithError<CollectionChecksum> Checksum(const Context& ctx, bool with_revisions, bool with_data) override;
  Result<CollectionProperties> Properties(const Context& ctx) override;
  Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) override;
  Result<CollectionShards> Shards(const Context& ctx, bool details) override;
  Result<void> Load(const Context& ctx) override;
  Result<void> Unload(const Context& ctx) override;
  Result<void> Remove(const Context& ctx) override;
  Result<void> Truncate(const Context& ctx) override;

  // Indexes (index_collection.cpp).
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

  Result<bool> DocumentExists(const Context& ctx, std::string_view key) override;
  ValueWithError<DocumentMeta> ReadDocument(const Context& ctx, std::string_view key, const Target& result) override;
  Result<DocumentBatch> ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                      const Target& results) override;
  ValueWithError<DocumentMeta> CreateDocument(const Context& ctx, const Body& document) override;
  Result<DocumentBatch> CreateDocuments(const Context& ctx, const Body& documents) override;
  ValueWithError<DocumentMeta> UpdateDocument(const Context& ctx, std::string_view key, const Body& update) override;
  Result<DocumentBatch> UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                        const Body& updates) override;
  ValueWithError<DocumentMeta> ReplaceDocument(const Context& ctx, std::string_view key,
                                                 const Body& document) override;
  Result<DocumentBatch> ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                         const Body& documents) override;
  ValueWithError<DocumentMeta> RemoveDocument(const Context& ctx, std::string_view key) override;
  Result<DocumentBatch> RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) override;
  Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const Body& documents,
                                                   const ImportDocumentOptions* options) override;

 private:
  // One write of a single document (body null for a removal).
  ValueWithError<DocumentMeta> WriteOne(const Context& ctx, std::string_view method, std::string_view key,
                                          const Body* body, std::initializer_list<int> accepted, bool read_old,
                                          bool read_new);
  // One write of a batch: updates and replaces merge keys and revisions in.
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what);

  // The one request of every ensure call: body to the database's index
  // route, 200 or 201, the answer read into answer (an IndexData or an
  // InvertedIndexData); the status is reported.
  Result<int> EnsureIndex(const Context& ctx, const Body& body, const Target& answer);
  // EnsureIndex for the kinds other than inverted, and their handle.
  Result<std::pair<IndexPtr, bool>> EnsurePlainIndex(const Context& ctx, IndexData data);

  // "_db/<database>/_api/<api>/<collection>", each name one segment.
  std::string RelPath(std::string_view api) const;

  // One request: method and path, optional body, the context's request
  // options when asked, the accepted statuses, the whole body into target.
  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> query, const Body* body,
                    bool options, std::initializer_list<int> accepted, const Target& target);

  std::string name_;
  DatabasePtr db_;
  ConnectionPtr conn_;
};

}  // namespace vivodareze::quorvex::collection_internal
