// The handle of one collection: its count, properties, shards, truncation
// and removal, and its documents one by one and in lists. Handles are
// immutable and cache nothing.
//
// Documents travel as the bytes they came in: a document to write is a
// BodyValue (BodyValue::RawJSON keeps its bytes), a document read goes to a
// Target (IntoRawJSON hands over its exact text, Into decodes a record).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <deque>

#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/document_records.h"
#include "quorvex/v2/sorveldb/element.h"

namespace vivodareze::quorvex::v2::sorveldb {

class Database;
struct IndexResponse;
struct EnsuredIndex;
struct CreatePersistentIndexOptions;
struct CreateGeoIndexOptions;
struct CreateTTLIndexOptions;
struct CreateZKDIndexOptions;
struct InvertedIndexOptions;

// A per-document result: the record, and the element's error when it
// reported one (the record is then filled as far as the element went). Not
// to be dropped: an element's error would go unseen.
template <class R>
struct [[nodiscard]] DocumentResult {
  R record;
  Error error;
};


// An element of a list reply that reported an error or could not be read:
// its place in the reply (counted from 0) and its error.
struct [[nodiscard]] FailedElement {
  size_t Index = 0;
  Error Err;
};

// Reads a list reply element by element with the data-path reader: each
// element's identity and error members are read without a tree. A create,
// update or replace reply is held whole and each element read where it
// stands when the caller gets to it; a delete or read reply is read from
// the body as it arrives, only the elements of one piece of it held at
// once. Each element that reports an error is answered with its record and
// a SorvelError made from it; the end is NoMoreDocumentsError. One reader at
// a time.
class DocumentResponseReader {
 public:
  // A reply read as it arrives. With keep_text, each element's text is kept
  // for ReadDelete and ReadDocument to hand over.
  DocumentResponseReader(connection::StreamReply reply, connection::Target old_object, connection::Target new_object,
                         bool keep_text = true);
  // A reply held whole (`body`, empty for a reply without one) whose
  // elements' texts are not handed over (create, update, replace).
  DocumentResponseReader(std::string body, connection::Target old_object, connection::Target new_object);
  ~DocumentResponseReader();

  // Create, update and replace: the element's identity and envelope, its
  // "old" and "new" decoded into the options' targets.
  DocumentResult<CollectionDocumentResponse> Read();
  // Delete: identity, envelope and "old"; the element also goes to `object`
  // when that is not none.
  DocumentResult<CollectionDocumentDeleteResponse> ReadDelete(const connection::Target& object);
  // Read: identity and envelope; the element (the document) goes to `object`.
  DocumentResult<CollectionDocumentReadResponse> ReadDocument(const connection::Target& object);
  // For a caller that wants only the failures: the next element that
  // reports an error or cannot be read, with the error Read would answer
  // for it. The elements before it are passed over without records, and
  // no "old" or "new" goes to the options' targets. NoMoreDocumentsError
  // (or the fault that ended the reply) once no element is left.
  FailedElement NextError();

 private:
  struct Parsed {
    std::string raw;
    Element element;
    // Set when the element is JSON but not a readable reply: its own error.
    Error error;
  };
  // Moves to the next element, queue_.front() (dropping the one handed out
  // before it).
  Result<void> Next();
  // The next element of a reply held whole.
  Result<const jsonscan::Document*> NextWhole();
  // The end of the list: why it ended early (once), then NoMoreDocumentsError.
  Error EndError();
  // Hands an element's text to `object` (nothing for a none target).
  Result<void> HandOver(std::string_view raw, const connection::Target& object) const;
  connection::StreamReply reply_;
  std::unique_ptr<jsonscan::Reader> scanner_;
  std::deque<Parsed> queue_;
  // A reply held whole, and its elements read one per call.
  std::string body_;
  std::unique_ptr<jsonscan::Pull> pull_;
  bool ended_ = false;
  // Why the list ended early; answered once, after every element before it.
  Error end_error_;
  bool any_bytes_ = false;
  connection::Target old_object_;
  connection::Target new_object_;
  bool keep_text_ = true;
  bool whole_ = false;  // body_ holds the reply
  size_t read_ = 0;  // elements handed out
};
using CollectionDocumentCreateResponseReader = DocumentResponseReader;
using CollectionDocumentUpdateResponseReader = DocumentResponseReader;
using CollectionDocumentReplaceResponseReader = DocumentResponseReader;
using CollectionDocumentDeleteResponseReader = DocumentResponseReader;
using CollectionDocumentReadResponseReader = DocumentResponseReader;

class Collection {
 public:
  Collection(std::shared_ptr<sorveldb::Database> db, std::string name, connection::Modifiers modifiers);

  const std::string& Name() const { return name_; }
  const std::shared_ptr<sorveldb::Database>& Database() const { return db_; }

  Result<int64_t> Count(const Context& ctx);
  Result<CollectionProperties> Properties(const Context& ctx);
  Result<void> SetProperties(const Context& ctx, const SetCollectionPropertiesOptions& options);
  Result<CollectionShards> Shards(const Context& ctx, bool details);
  Result<void> Truncate(const Context& ctx);
  Result<void> Remove(const Context& ctx);
  Result<void> RemoveWithOptions(const Context& ctx, const RemoveCollectionOptions* options);

  // Single documents. An empty key is refused before anything is sent.
  Result<CollectionDocumentCreateResponse> CreateDocument(const Context& ctx, connection::BodyValue document);
  Result<CollectionDocumentCreateResponse> CreateDocumentWithOptions(const Context& ctx, connection::BodyValue document,
                                                                     const CollectionDocumentCreateOptions* options);
  Result<DocumentMeta> ReadDocument(const Context& ctx, const std::string& key, const connection::Target& result);
  Result<DocumentMeta> ReadDocumentWithOptions(const Context& ctx, const std::string& key,
                                               const connection::Target& result,
                                               const CollectionDocumentReadOptions* options);
  Result<CollectionDocumentUpdateResponse> UpdateDocument(const Context& ctx, const std::string& key,
                                                          connection::BodyValue document);
  Result<CollectionDocumentUpdateResponse> UpdateDocumentWithOptions(const Context& ctx, const std::string& key,
                                                                     connection::BodyValue document,
                                                                     const CollectionDocumentUpdateOptions* options);
  Result<CollectionDocumentReplaceResponse> ReplaceDocument(const Context& ctx, const std::string& key,
                                                            connection::BodyValue document);
  Result<CollectionDocumentReplaceResponse> ReplaceDocumentWithOptions(const Context& ctx, const std::string& key,
                                                                       connection::BodyValue document,
                                                                       const CollectionDocumentReplaceOptions* options);
  Result<CollectionDocumentDeleteResponse> DeleteDocument(const Context& ctx, const std::string& key);
  Result<CollectionDocumentDeleteResponse> DeleteDocumentWithOptions(const Context& ctx, const std::string& key,
                                                                     const CollectionDocumentDeleteOptions* options);
  Result<bool> DocumentExists(const Context& ctx, const std::string& key);

  // Lists: `documents` must be a JSON array for create, update and replace.
  Result<std::unique_ptr<DocumentResponseReader>> CreateDocuments(const Context& ctx, connection::BodyValue documents);
  Result<std::unique_ptr<DocumentResponseReader>> CreateDocumentsWithOptions(
      const Context& ctx, connection::BodyValue documents, const CollectionDocumentCreateOptions* options);
  Result<std::unique_ptr<DocumentResponseReader>> UpdateDocuments(const Context& ctx, connection::BodyValue documents);
  Result<std::unique_ptr<DocumentResponseReader>> UpdateDocumentsWithOptions(
      const Context& ctx, connection::BodyValue documents, const CollectionDocumentUpdateOptions* options);
  Result<std::unique_ptr<DocumentResponseReader>> ReplaceDocuments(const Context& ctx, connection::BodyValue documents);
  Result<std::unique_ptr<DocumentResponseReader>> ReplaceDocumentsWithOptions(
      const Context& ctx, connection::BodyValue documents, const CollectionDocumentReplaceOptions* options);
  Result<std::unique_ptr<DocumentResponseReader>> DeleteDocuments(const Context& ctx,
                                                                  const std::vector<std::string>& keys);
  Result<std::unique_ptr<DocumentResponseReader>> DeleteDocumentsWithOptions(
      const Context& ctx, std::optional<connection::BodyValue> documents, const CollectionDocumentDeleteOptions* options);
  Result<std::unique_ptr<DocumentResponseReader>> ReadDocuments(const Context& ctx, const std::vector<std::string>& keys);
  Result<std::unique_ptr<DocumentResponseReader>> ReadDocumentsWithOptions(
      const Context& ctx, std::optional<connection::BodyValue> documents, const CollectionDocumentReadOptions* options);

  // Indexes (index.h).
  Result<IndexResponse> Index(const Context& ctx, const std::string& name);
  Result<bool> IndexExists(const Context& ctx, const std::string& name);
  Result<std::vector<IndexResponse>> Indexes(const Context& ctx);
  EnsuredIndex EnsurePersistentIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                     const CreatePersistentIndexOptions* options);
  EnsuredIndex EnsureGeoIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                              const CreateGeoIndexOptions* options);
  EnsuredIndex EnsureTTLIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                              int64_t expire_after, const CreateTTLIndexOptions* options);
  EnsuredIndex EnsureZKDIndex(const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                              const CreateZKDIndexOptions* options);
  EnsuredIndex EnsureInvertedIndex(const Context& ctx, const InvertedIndexOptions* options);
  Result<void> DeleteIndex(const Context& ctx, const std::string& name);
  Result<void> DeleteIndexByID(const Context& ctx, const std::string& id);

  // "_db/<db>/_api/<api>/<name>/<more...>", names one segment each.
  std::string Url(const std::string& api, std::vector<std::string> more = {}) const;
  const connection::Modifiers& modifiers() const { return modifiers_; }

 private:
  connection::Connection& conn() const;
  Result<std::unique_ptr<DocumentResponseReader>> SendList(const Context& ctx, const std::string& method,
                                                           connection::Modifiers extra, std::vector<int> allowed,
                                                           connection::Target old_object,
                                                           connection::Target new_object);

  std::shared_ptr<sorveldb::Database> db_;
  std::string name_;
  connection::Modifiers modifiers_;
};

}  // namespace vivodareze::quorvex::v2::sorveldb
