// The vertex and edge collection handles of a named graph: one class for
// both, as the two differ only in the graph route their requests go to.
// Documents go through that route one request per document; removal from
// the graph is the route's own; every other call is handed on to the plain
// collection of the same name (its collection and index routes, its index
// handles).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/collection.h"
#include "quorvex/context_options.h"
#include "quorvex/graph.h"

namespace vivodareze::quorvex::graph_collection_internal {

class GraphCollectionHandle : public Collection {
 public:
  // kind is "vertex" or "edge": the graph route below which the collection's
  // own requests go and the member that holds a document in its answers.
  // no_return_old is the refusal of a removal that asks for the old
  // document, which those routes cannot return. The graph's path, database
  // and connection are taken from g once.
  GraphCollectionHandle(std::string name, GraphPtr g, std::string_view kind, std::string_view no_return_old);

  std::string Name() const override { return name_; }
  DatabasePtr Database() const override { return db_; }

  Result<CollectionStatus> Status(const Context& ctx) override;
  Result<int64_t> Count(const Context& ctx) override;
  Result<CollectionStatistics> Statistics(const Context& ctx) override;
  Result<std::string> Revision(const Context& ctx) override;
  // No partial checksum comes back with an error.
  ValueWithError<CollectionChecksum> Checksum(const Context& ctx, bool with_revisions, bool with_data) override;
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

  // ReadDocuments wants a results list of one slot per key already.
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

  // Existence and import use the plain collection's routes.
  Result<bool> DocumentExists(const Context& ctx, std::string_view key) override;
  Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const Body& documents,
                                                   const ImportDocumentOptions* options) override;

  // What one document's request gave: its metadata, the settings the
  // context's options produced (empty where it failed before applying them)
  // and the error.
  struct Step {
    DocumentMeta meta;
    ContextSettings settings;
    Error err;
  };

 private:
  Step ReadStep(const Context& ctx, std::string_view key, const Target& result);
  Step CreateStep(const Context& ctx, const Body& document);
  // PATCH (update) or PUT (replace).
  Step WriteStep(const Context& ctx, std::string_view method, std::string_view key, const Body& body);
  Step RemoveStep(const Context& ctx, std::string_view key);
  // The update and replace lists: element i under key i, or under its own
  // "_key" without keys; what names the list in a kind error.
  Result<DocumentBatch> WriteMany(const Context& ctx, std::string_view method, const std::vector<std::string>* keys,
                                  const Body& documents, std::string_view what);
  // Runs step for positions 0 .. count-1, each under the context narrowed to
  // its position, and collects what they did. Only a context that cannot be
  // narrowed ends the call early.
  static Result<DocumentBatch> Loop(const Context& ctx, size_t count,
                                    const std::function<Step(const Context&, size_t)>& step);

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
  std::string_view no_return_old_;
};

}  // namespace vivodareze::quorvex::graph_collection_internal
