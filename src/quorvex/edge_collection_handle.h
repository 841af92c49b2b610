// The edge collection handle's implementation, shared by the files that
// define its calls (edge_collection.cpp, edge_documents.cpp).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"

namespace vivodareze::quorvex::edge_internal {

// Calls op on the plain collection; a failure passes through the stack hook
// and leaves the result empty.
template <class Op>
auto Forward(const Result<CollectionPtr>& plain, Op op) -> decltype(op(**plain)) {
  if (!plain) return Failure(ApplyWithStack(plain.error()));
  auto r = op(**plain);
  if (!r) return Failure(ApplyWithStack(r.error()));
  return r;
}

class EdgeCollectionHandle : public Collection {
 public:
  // graph_path is the graph's path, db its database and conn the database's
  // connection; all three come from g.
  EdgeCollectionHandle(std::string name, GraphPtr g, std::string graph_path, DatabasePtr db, ConnectionPtr conn)
      : name_(std::move(name)),
        g_(std::move(g)),
        graph_path_(std::move(graph_path)),
        db_(std::move(db)),
        conn_(std::move(conn)) {}

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

  Result<CollectionStatus> Status(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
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

  // Indexes belong to the plain collection (edge_collection_indexes.cpp).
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

  // Documents go through the graph's edge routes one request per document;
  // existence and import use the plain collection's routes. ReadDocuments
  // wants a results list of one slot per key already.
  Result<bool> DocumentExists(const Context& ctx, std::string_view key) override;
  std::pair<DocumentMeta, Error> ReadDocument(const Context& ctx, std::string_view key, const Target& result) override;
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

  // "<graph path>/edge/<name>", the name one segment.
  std::string RelPath() const;

  // The plain collection of the same name in the graph's database, made
  // anew for each call.
  Result<CollectionPtr> Plain() const;

 private:
  // What one single-document step did: the metadata, the request options as
  // it applied them (empty where it failed before applying them) and the
  // error.
  struct Step {
    DocumentMeta meta;
    ContextSettings settings;
    Error err;
  };
  Step ReadStep(const Context& ctx, std::string_view key, const Target& result);
  Step CreateStep(const Context& ctx, const Body& document);
  // An update (PATCH) or a replacement (PUT).
  Step WriteStep(const Context& ctx, std::string_view method, std::string_view key, const Body& body,
                 std::string_view nil_message, std::initializer_list<int> accepted);
  Step RemoveStep(const Context& ctx, std::string_view key);

  // Runs step for positions 0 .. count-1, each under the context narrowed to
  // its position, and collects what they did.
  Result<DocumentBatch> Loop(const Context& ctx, size_t count,
                             const std::function<Step(const Context&, size_t)>& step);
  // Updates or replacements of a list, keyed by keys or by the documents'
  // own "_key".
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what, std::string_view nil_message,
                                  std::initializer_list<int> accepted);

  std::string name_;
  GraphPtr g_;
  std::string graph_path_;
  DatabasePtr db_;
  ConnectionPtr conn_;
};

}  // namespace vivodareze::quorvex::edge_internal
