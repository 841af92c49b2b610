// Records of the document operations: identity, options that become query
// parameters and headers, and the replies.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb {

struct DocumentMeta {
  std::string Key;
  std::string ID;
  std::string Rev;

  static constexpr auto Fields() {
    using R = DocumentMeta;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("_key", &R::Key, kOmitEmpty), record::MakeField("_id", &R::ID, kOmitEmpty),
                         record::MakeField("_rev", &R::Rev, kOmitEmpty));
  }
  friend bool operator==(const DocumentMeta&, const DocumentMeta&) = default;
};

// "conflict" when unset.
struct CollectionDocumentCreateOverwriteMode {
  std::string value;
  std::string Get() const { return value.empty() ? "conflict" : value; }
  std::string String() const { return Get(); }
};

// Objects (OldObject, NewObject) are targets the server's copies of the old
// and new document are decoded into; a none target is not wanted.
struct CollectionDocumentCreateOptions {
  std::optional<bool> WithWaitForSync;
  std::optional<bool> Overwrite;
  const CollectionDocumentCreateOverwriteMode* OverwriteMode = nullptr;
  std::optional<bool> Silent;
  connection::Target NewObject;
  connection::Target OldObject;
  std::optional<bool> RefillIndexCaches;
  std::optional<bool> KeepNull;
  std::optional<bool> MergeObjects;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> IsRestore;
};

struct CollectionDocumentReadOptions {
  std::string IfMatch;
  std::string IfNoneMatch;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> AllowDirtyReads;
  std::string TransactionID;
};

struct CollectionDocumentUpdateOptions {
  std::string IfMatch;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> WithWaitForSync;
  std::optional<bool> Silent;
  connection::Target NewObject;
  connection::Target OldObject;
  std::optional<bool> RefillIndexCaches;
  std::optional<bool> KeepNull;
  std::optional<bool> MergeObjects;
};

struct CollectionDocumentReplaceOptions {
  std::string IfMatch;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> WithWaitForSync;
  std::optional<bool> Silent;
  connection::Target NewObject;
  connection::Target OldObject;
  std::optional<bool> RefillIndexCaches;
  std::optional<bool> IsRestore;
};

struct CollectionDocumentDeleteOptions {
  std::string IfMatch;
  std::optional<bool> IgnoreRevs;
  std::optional<bool> WithWaitForSync;
  std::optional<bool> ReturnOld;
  std::optional<bool> Silent;
  std::optional<bool> RefillIndexCaches;
};

connection::RequestModifier ModifyRequest(const CollectionDocumentCreateOptions* o);
connection::RequestModifier ModifyRequest(const CollectionDocumentReadOptions* o);
connection::RequestModifier ModifyRequest(const CollectionDocumentUpdateOptions* o);
connection::RequestModifier ModifyRequest(const CollectionDocumentReplaceOptions* o);
connection::RequestModifier ModifyRequest(const CollectionDocumentDeleteOptions* o);

// Create, update and replace answer the same record.
struct CollectionDocumentResponse {
  DocumentMeta Meta;
  shared::ResponseStruct Envelope;
  // The options' targets the server's "old" and "new" went into.
  connection::Target Old;
  connection::Target New;
};
using CollectionDocumentCreateResponse = CollectionDocumentResponse;
using CollectionDocumentUpdateResponse = CollectionDocumentResponse;
using CollectionDocumentReplaceResponse = CollectionDocumentResponse;

struct CollectionDocumentDeleteResponse {
  DocumentMeta Meta;
  shared::ResponseStruct Envelope;
  // The reply's "old" member as its JSON text, when there was one.
  record::RawJSON Old;
};

struct CollectionDocumentReadResponse {
  DocumentMeta Meta;
  shared::ResponseStruct Envelope;
};

}  // namespace vivodareze::quorvex::v2::sorveldb
