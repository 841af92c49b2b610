// Single-document operations and the options' request modifiers.
#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/element.h"
#include "quorvex/v2/sorveldb/reply.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {

using connection::Request;

namespace {

// Three states: unset sends no parameter and leaves the choice to the server, while an explicit
// false is sent as "false".
void Flag(Request& r, const char* key, const std::optional<bool>& v) {
  if (v) r.AddQuery(key, *v ? "true" : "false");
}
// An empty string counts as unset, so no header with an empty value is sent from here.
void Header(Request& r, const char* name, const std::string& v) {
  if (!v.empty()) r.AddHeader(name, v);
}

// Operations that address a document by key return this before any request is made; creating takes
// no key and has no such check.
Error EmptyKey() { return shared::MakeInvalidArgument("document key must not be empty"); }

}  // namespace

// Null options give an empty modifier, which the callers append to their list as it is.
connection::RequestModifier ModifyRequest(const CollectionDocumentCreateOptions* o) {
  if (!o) return nullptr;
  // Copying the options copies only the OverwriteMode pointer, so its text is read now, while the
  // caller's object is known to exist; the lambda may run later. A null pointer leaves the
  // parameter out, but a pointer to an empty value sends "conflict".
  return [o = *o, mode = o->OverwriteMode ? std::optional<std::string>(o->OverwriteMode->Get()) : std::nullopt](
             Request& r) -> Result<void> {
    Flag(r, "waitForSync", o.WithWaitForSync);
    Flag(r, "overwrite", o.Overwrite);
    if (mode) r.AddQuery("overwriteMode", *mode);
    Flag(r, "silent", o.Silent);
    // No separate flag asks for the returned documents: giving a target is the request, so the
    // query and the later decoding cannot disagree.
    if (!o.NewObject.none()) r.AddQuery("returnNew", "true");
    if (!o.OldObject.none()) r.AddQuery("returnOld", "true");
    Flag(r, "refillIndexCaches", o.RefillIndexCaches);
    Flag(r, "keepNull", o.KeepNull);
    Flag(r, "mergeObjects", o.MergeObjects);
    Flag(r, "ignoreRevs", o.IgnoreRevs);
    Flag(r, "isRestore", o.IsRestore);
    return Ok();
  };
}

connection::RequestModifier ModifyRequest(const CollectionDocumentReadOptions* o) {
  if (!o) return nullptr;
  return [o = *o](Request& r) -> Result<void> {
    Header(r, "If-Match", o.IfMatch);
    Header(r, "If-None-Match", o.IfNoneMatch);
    Flag(r, "ignoreRevs", o.IgnoreRevs);
    // Same three states as Flag, but written out because this option travels as a header, not as a
    // query parameter.
    if (o.AllowDirtyReads) r.AddHeader("x-sorvel-allow-dirty-read", *o.AllowDirtyReads ? "true" : "false");
    Header(r, "x-sorvel-trx-id", o.TransactionID);
    return Ok();
  };
}

connection::RequestModifier ModifyRequest(const CollectionDocumentUpdateOptions* o) {
  if (!o) return nullptr;
  // The options are captured by value, so the modifier stays valid after the caller's struct is
  // gone.
  return [o = *o](Request& r) -> Result<void> {
    Header(r, "If-Match", o.IfMatch);
    Flag(r, "ignoreRevs", o.IgnoreRevs);
    Flag(r, "waitForSync", o.WithWaitForSync);
    Flag(r, "silent", o.Silent);
    if (!o.NewObject.none()) r.AddQuery("returnNew", "true");
    if (!o.OldObject.none()) r.AddQuery("returnOld", "true");
    Flag(r, "refillIndexCaches", o.RefillIndexCaches);
    Flag(r, "keepNull", o.KeepNull);
    Flag(r, "mergeObjects", o.MergeObjects);
    return Ok();
  };
}

// Takes isRestore where update takes keepNull and mergeObjects, which concern merging into an
// existing document.
connection::RequestModifier ModifyRequest(const CollectionDocumentReplaceOptions* o) {
  if (!o) return nullptr;
  return [o = *o](Request& r) -> Result<void> {
    Header(r, "If-Match", o.IfMatch);
    Flag(r, "ignoreRevs", o.IgnoreRevs);
    Flag(r, "waitForSync", o.WithWaitForSync);
    Flag(r, "silent", o.Silent);
    if (!o.NewObject.none()) r.AddQuery("returnNew", "true");
    if (!o.OldObject.none()) r.AddQuery("returnOld", "true");
    Flag(r, "refillIndexCaches", o.RefillIndexCaches);
    Flag(r, "isRestore", o.IsRestore);
    return Ok();
  };
}

connection::RequestModifier ModifyRequest(const CollectionDocumentDeleteOptions* o) {
  if (!o) return nullptr;
  return [o = *o](Request& r) -> Result<void> {
    Header(r, "If-Match", o.IfMatch);
    Flag(r, "ignoreRevs", o.IgnoreRevs);
    Flag(r, "waitForSync", o.WithWaitForSync);
    // An explicit flag here, since delete options hold no target; the old document comes back as
    // JSON text in the response.
    Flag(r, "returnOld", o.ReturnOld);
    Flag(r, "silent", o.Silent);
    Flag(r, "refillIndexCaches", o.RefillIndexCaches);
    return Ok();
  };
}

namespace {

bool Among(int code, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (c == code) return true;
  }
  return false;
}

// Sends a write of one document and reads the reply's identity, envelope and
// "old"/"new" members without decoding the document into a tree.
Result<CollectionDocumentResponse> WriteOne(const Context& ctx, connection::Connection& conn, const std::string& method,
                                            const std::string& path, connection::BodyValue document,
                                            connection::Modifiers mods, const connection::Target& old_object,
                                            const connection::Target& new_object) {
  CollectionDocumentResponse record;
  record.Old = old_object;
  record.New = new_object;
  Element element;
  // The body goes in after the collection's and the options' modifiers. The list is this
  // function's own copy, so the caller's is not changed.
  mods.push_back(connection::WithBody(std::move(document)));
  auto resp = connection::Call(ctx, conn, method, path, internal::ElementTarget(element), mods);
  if (!resp) return Failure(resp.error());
  // Must run before the status check, because StatusError builds its error from the envelope
  // filled here.
  if (auto r = element.Fill(record.Meta, record.Envelope, old_object, new_object); !r) return Failure(r.error());
  // Only 201 and 202 count as written. A 409, for example, becomes an error even though the reply
  // decoded well.
  if (!Among(resp->Code(), {201, 202})) return Failure(internal::StatusError(record.Envelope, resp->Code()));
  return record;
}

}  // namespace

Result<CollectionDocumentCreateResponse> Collection::CreateDocument(const Context& ctx, connection::BodyValue document) {
  return CreateDocumentWithOptions(ctx, std::move(document), nullptr);
}

Result<CollectionDocumentCreateResponse> Collection::CreateDocumentWithOptions(
    const Context& ctx, connection::BodyValue document, const CollectionDocumentCreateOptions* options) {
  // A copy, so that one call's options do not pile up in the collection's own modifiers.
  connection::Modifiers mods = modifiers_;
  mods.push_back(ModifyRequest(options));
  // Without options both targets are empty, which matches the modifier asking for neither old nor
  // new.
  return WriteOne(ctx, conn(), "POST", Url("document"), std::move(document), mods,
                  options ? options->OldObject : connection::Target{}, options ? options->NewObject : connection::Target{});
}

Result<CollectionDocumentUpdateResponse> Collection::UpdateDocument(const Context& ctx, const std::string& key,
                                                                    connection::BodyValue document) {
  return UpdateDocumentWithOptions(ctx, key, std::move(document), nullptr);
}

Result<CollectionDocumentUpdateResponse> Collection::UpdateDocumentWithOptions(
    const Context& ctx, const std::string& key, connection::BodyValue document,
    const CollectionDocumentUpdateOptions* options) {
  // Checked first, so a refused call sends nothing and has not yet moved the document.
  if (key.empty()) return Failure(EmptyKey());
  connection::Modifiers mods = modifiers_;
  mods.push_back(ModifyRequest(options));
  return WriteOne(ctx, conn(), "PATCH", Url("document", {url::PathName(key)}), std::move(document), mods,
                  options ? options->OldObject : connection::Target{}, options ? options->NewObject : connection::Target{});
}

Result<CollectionDocumentReplaceResponse> Collection::ReplaceDocument(const Context& ctx, const std::string& key,
                                                                      connection::BodyValue document) {
  return ReplaceDocumentWithOptions(ctx, key, std::move(document), nullptr);
}

Result<CollectionDocumentReplaceResponse> Collection::ReplaceDocumentWithOptions(
    const Context& ctx, const std::string& key, connection::BodyValue document,
    const CollectionDocumentReplaceOptions* options) {
  if (key.empty()) return Failure(EmptyKey());
  connection::Modifiers mods = modifiers_;
  mods.push_back(ModifyRequest(options));
  // Same path and handling as update; only the method and the options tell the server to replace
  // the document instead of patching it.
  return WriteOne(ctx, conn(), "PUT", Url("document", {url::PathName(key)}), std::move(document), mods,
                  options ? options->OldObject : connection::Target{}, options ? options->NewObject : connection::Target{});
}

Result<DocumentMeta> Collection::ReadDocument(const Context& ctx, const std::string& key,
                                              const connection::Target& result) {
  return ReadDocumentWithOptions(ctx, key, result, nullptr);
}

Result<DocumentMeta> Collection::ReadDocumentWithOptions(const Context& ctx, const std::string& key,
                                                         const connection::Target& result,
                                                         const CollectionDocumentReadOptions* options) {
  if (key.empty()) return Failure(EmptyKey());
  connection::Modifiers mods = modifiers_;
  mods.push_back(ModifyRequest(options));
  // The same reply bytes twice: the identity and envelope, then the caller's
  // result (a record, or the exact bytes).
  Element element;
  // Captures element and result by reference, so it must not be kept beyond this call. The
  // identity is read first: if that fails, the caller's result is not touched.
  connection::Target both{[&](std::string_view text) -> Result<void> {
    if (auto r = internal::ElementTarget(element).json(text); !r) return r;
    if (result.json) return result.json(text);
    // Reached only by a target with a byte form and no JSON decoder. A target with neither is
    // accepted, and the caller gets just the identity.
    if (result.bytes) return Failure(New("Unable to unmarshal into non ptr"));
    return Ok();
  }};
  auto resp = connection::CallGet(ctx, conn(), Url("document", {url::PathName(key)}), both, mods);
  if (!resp) return Failure(resp.error());
  DocumentMeta meta;
  shared::ResponseStruct envelope;
  if (auto r = element.Fill(meta, envelope, {}, {}); !r) return Failure(r.error());
  // Checked after decoding because the error needs the envelope, so the caller must not rely on
  // result when this fails. Anything but 200 is a failure, including a 304 answering
  // If-None-Match.
  if (resp->Code() != 200) return Failure(internal::StatusError(envelope, resp->Code()));
  return meta;
}

Result<CollectionDocumentDeleteResponse> Collection::DeleteDocument(const Context& ctx, const std::string& key) {
  return DeleteDocumentWithOptions(ctx, key, nullptr);
}

Result<CollectionDocumentDeleteResponse> Collection::DeleteDocumentWithOptions(
    const Context& ctx, const std::string& key, const CollectionDocumentDeleteOptions* options) {
  if (key.empty()) return Failure(EmptyKey());
  connection::Modifiers mods = modifiers_;
  mods.push_back(ModifyRequest(options));
  Element element;
  auto resp = connection::CallDelete(ctx, conn(), Url("document", {url::PathName(key)}), internal::ElementTarget(element), mods);
  if (!resp) return Failure(resp.error());
  CollectionDocumentDeleteResponse record;
  // No targets are passed, since the old document is handed over as text below.
  if (auto r = element.Fill(record.Meta, record.Envelope, {}, {}); !r) return Failure(r.error());
  record.Old.text = element.old_raw;
  // Deleting accepts 200 or 202, whereas the writes above accept 201 or 202.
  if (!Among(resp->Code(), {200, 202})) return Failure(internal::StatusError(record.Envelope, resp->Code()));
  return record;
}

Result<bool> Collection::DocumentExists(const Context& ctx, const std::string& key) {
  if (key.empty()) return Failure(EmptyKey());
  // A HEAD reply carries no body, so there is nothing to decode and the status code alone decides.
  auto resp = connection::CallHead(ctx, conn(), Url("document", {url::PathName(key)}), connection::Target{}, modifiers_);
  if (!resp) return Failure(resp.error());
  if (resp->Code() == 200) return true;
  if (resp->Code() == 404) return false;
  // Any other code is an error, not a "no": a 500 does not show that the document is missing. With
  // no envelope to draw on, the error is made from the code alone.
  return Failure(shared::MakeSorvelError(shared::AsSorvelErrorWithCode(nullptr, resp->Code())));
}

}  // namespace vivodareze::quorvex::v2::sorveldb
