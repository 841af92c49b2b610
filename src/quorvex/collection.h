// The collection handle: a collection's name over its database's connection,
// with the collection's own calls and those of its documents.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvex/body.h"
#include "quorvex/collection_records.h"
#include "quorvex/database.h"
#include "quorvex/document_records.h"
#include "quorvex/ids.h"
#include "quorvex/index.h"
#include "quorvex/index_records.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

class Collection : public AccessTarget {
 public:
  virtual DatabasePtr Database() const = 0;

  virtual Result<CollectionStatus> Status(const Context& ctx) = 0;
  virtual Result<int64_t> Count(const Context& ctx) = 0;
  virtual Result<CollectionStatistics> Statistics(const Context& ctx) = 0;
  virtual Result<std::string> Revision(const Context& ctx) = 0;
  // With its error, the checksum as far as it was decoded.
  virtual ValueWithError<CollectionChecksum> Checksum(const Context& ctx, bool with_revisions, bool with_data) = 0;
  virtual Result<CollectionProperties> Properties(const Context& ctx) = 0;
  virtual Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options) = 0;
  virtual Result<CollectionShards> Shards(const Context& ctx, bool details) = 0;
  virtual Result<void> Load(const Context& ctx) = 0;
  virtual Result<void> Unload(const Context& ctx) = 0;
  // Drops the collection; the context's request options apply.
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual Result<void> Truncate(const Context& ctx) = 0;

  // Indexes. None of these calls applies the context's request options.

  // A missing index is the not-found status error.
  virtual Result<IndexPtr> Index(const Context& ctx, std::string_view name) = 0;
  // False only for a not-found answer; other failures are errors.
  virtual Result<bool> IndexExists(const Context& ctx, std::string_view name) = 0;
  // In the order of the answer; one description that cannot be read fails
  // the whole call.
  virtual Result<std::vector<IndexPtr>> Indexes(const Context& ctx) = 0;
  // The ensure calls create an index unless an equal one exists: the handle
  // and whether the server made it (201, true) or found it (200, false).
  // Options may be null; arguments are sent as given, unchecked.
  virtual Result<std::pair<IndexPtr, bool>> EnsureFullTextIndex(const Context& ctx,
                                                                const std::vector<std::string>& fields,
                                                                const EnsureFullTextIndexOptions* options) = 0;
  virtual Result<std::pair<IndexPtr, bool>> EnsureGeoIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                           const EnsureGeoIndexOptions* options) = 0;
  virtual Result<std::pair<IndexPtr, bool>> EnsureHashIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                            const EnsureHashIndexOptions* options) = 0;
  // Absent options count as empty ones: the definition's "name" is always
  // sent, also empty.
  virtual Result<std::pair<IndexPtr, bool>> EnsureInvertedIndex(const Context& ctx,
                                                                const InvertedIndexOptions* options) = 0;
  virtual Result<std::pair<IndexPtr, bool>> EnsurePersistentIndex(const Context& ctx,
                                                                  const std::vector<std::string>& fields,
                                                                  const EnsurePersistentIndexOptions* options) = 0;
  virtual Result<std::pair<IndexPtr, bool>> EnsureSkipListIndex(const Context& ctx,
                                                                const std::vector<std::string>& fields,
                                                                const EnsureSkipListIndexOptions* options) = 0;
  // expire_after in seconds.
  virtual Result<std::pair<IndexPtr, bool>> EnsureTTLIndex(const Context& ctx, std::string_view field,
                                                           int64_t expire_after,
                                                           const EnsureTTLIndexOptions* options) = 0;
  // Always asks for "fieldValueTypes" "double", whatever the options hold.
  virtual Result<std::pair<IndexPtr, bool>> EnsureZKDIndex(const Context& ctx, const std::vector<std::string>& fields,
                                                           const EnsureZKDIndexOptions* options) = 0;

  // Documents. Single calls answer the metadata beside the error: a
  // document whose metadata was read but whose result, "old" or "new"
  // member failed to decode answers both. Batches answer one metadata
  // record and one error per document, at the document's position; a
  // request that failed as a whole is the Result's error.

  // True for 200, false for 404; any other answer (a refused login, a
  // server failure) is an error, never "does not exist".
  virtual Result<bool> DocumentExists(const Context& ctx, std::string_view key) = 0;
  // result may be empty.
  virtual ValueWithError<DocumentMeta> ReadDocument(const Context& ctx, std::string_view key,
                                                      const Target& result) = 0;
  // results must be a list variable; it is grown to one slot per key.
  virtual Result<DocumentBatch> ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                              const Target& results) = 0;
  virtual ValueWithError<DocumentMeta> CreateDocument(const Context& ctx, const Body& document) = 0;
  virtual Result<DocumentBatch> CreateDocuments(const Context& ctx, const Body& documents) = 0;
  virtual ValueWithError<DocumentMeta> UpdateDocument(const Context& ctx, std::string_view key,
                                                        const Body& update) = 0;
  // Without keys (null) each update carries its own "_key".
  virtual Result<DocumentBatch> UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                const Body& updates) = 0;
  virtual ValueWithError<DocumentMeta> ReplaceDocument(const Context& ctx, std::string_view key,
                                                         const Body& document) = 0;
  virtual Result<DocumentBatch> ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                 const Body& documents) = 0;
  virtual ValueWithError<DocumentMeta> RemoveDocument(const Context& ctx, std::string_view key) = 0;
  virtual Result<DocumentBatch> RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) = 0;
  // options may be null.
  virtual Result<ImportDocumentStatistics> ImportDocuments(const Context& ctx, const Body& documents,
                                                           const ImportDocumentOptions* options) = 0;
};

}  // namespace vivodareze::quorvex
