// The document calls of the vertex and edge collection handles: the graph's
// routes take one document per request, so a list call runs one request per
// element, each under the call's options narrowed to it.
#include <fmt/format.h>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/document_checks.h"
#include "quorvex/edge_collection_key.h"
#include "quorvex/graph_collection_handle.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::graph_collection_internal {
namespace {

// A single call answers its metadata only when it succeeded.
ValueWithError<DocumentMeta> Single(GraphCollectionHandle::Step s) {
  // Drops metadata that a step did fill: ReadStep, for example, returns meta along with the error
  // when only the caller's result fails to parse. A list call keeps both, since Loop stores them
  // side by side.
  if (s.err) return {{}, std::move(s.err)};
  return {std::move(s.meta), Error()};
}

}  // namespace

// Fetches one document and reads the same answer member twice, first for the metadata and then for
// the caller's target. Unlike the writing steps it does not look at Silent, so metadata is parsed
// in any case.
GraphCollectionHandle::Step GraphCollectionHandle::ReadStep(const Context& ctx, std::string_view key,
                                                            const Target& result) {
  // Refused before a request is built, because a path without a key would not name a document.
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  auto req = conn_->NewRequest("GET", JoinPath({RelPath(), url::PathEscape(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  // Belongs between building the request and Do, as it puts the context's options on the request.
  // Failures above this line return empty settings, those below return the ones in force.
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200}); !r) return {{}, settings, ApplyWithStack(r.error())};
  LoadContextResponseValues(settings, **resp);
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody(kind_, TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  // An empty target asks for metadata only, so the second parse is skipped.
  if (!result.empty()) {
    // The metadata is already known to be good here, so it goes back with the error.
    if (auto r = (*resp)->ParseBody(kind_, result); !r) return {meta, settings, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

// Posts to the collection's own path with no key in it. The null check and SetBody come first, so
// a document that cannot be encoded fails without anything being sent.
GraphCollectionHandle::Step GraphCollectionHandle::CreateStep(const Context& ctx, const Body& document) {
  if (document.is_null()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("document nil"))};
  auto req = conn_->NewRequest("POST", RelPath());
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(document); !r) return {{}, {}, ApplyWithStack(r.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return {{}, settings, ApplyWithStack(r.error())};
  // Stands after the status check, so a refused document still gives an error, and before the
  // parsing, which would fail on an answer without metadata.
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody(kind_, TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  // The new version is a member beside the metadata, not inside it: for kind_ "vertex" the answer
  // is read as {"vertex": ..., "new": ...}. A null target means it was not asked for.
  if (const Target* neu = OptionTarget(settings.ReturnNew)) {
    if (auto r = (*resp)->ParseBody("new", *neu); !r) return {meta, settings, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

// Shared by update and replace, which differ in the HTTP method, the wording of the null error and
// the accepted statuses.
GraphCollectionHandle::Step GraphCollectionHandle::WriteStep(const Context& ctx, std::string_view method,
                                                             std::string_view key, const Body& body) {
  // Anything other than "PATCH" is handled as a replacement, so the callers must pass the method
  // in exactly this spelling.
  const bool update = method == "PATCH";
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  if (body.is_null()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError(update ? "update nil" : "document nil"))};
  auto req = conn_->NewRequest(method, JoinPath({RelPath(), url::PathEscape(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(body); !r) return {{}, {}, ApplyWithStack(r.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  // A 200 is a success for PATCH but an error for PUT.
  auto status = update ? (*resp)->CheckStatus({200, 201, 202}) : (*resp)->CheckStatus({201, 202});
  if (!status) return {{}, settings, ApplyWithStack(status.error())};
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody(kind_, TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  // Old is parsed before new, and the first failure returns at once: if "old" cannot be parsed,
  // the target for "new" is left unfilled.
  for (auto [target, member] : {std::pair{OptionTarget(settings.ReturnOld), "old"},
                                std::pair{OptionTarget(settings.ReturnNew), "new"}}) {
    if (target == nullptr) continue;
    if (auto r = (*resp)->ParseBody(member, *target); !r) return {meta, settings, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

GraphCollectionHandle::Step GraphCollectionHandle::RemoveStep(const Context& ctx, std::string_view key) {
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  auto req = conn_->NewRequest("DELETE", JoinPath({RelPath(), url::PathEscape(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  // The graph's routes cannot return the removed document; refuse before
  // sending rather than report an old version that never comes.
  if (settings.ReturnOld.has_value()) {
    return {{}, settings, ApplyWithStack(NewInvalidArgumentError(std::string(no_return_old_)))};
  }
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200, 202}); !r) return {{}, settings, ApplyWithStack(r.error())};
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody(kind_, TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  return {meta, std::move(settings), Error()};
}

ValueWithError<DocumentMeta> GraphCollectionHandle::ReadDocument(const Context& ctx, std::string_view key,
                                                                   const Target& result) {
  return Single(ReadStep(ctx, key, result));
}

ValueWithError<DocumentMeta> GraphCollectionHandle::CreateDocument(const Context& ctx, const Body& document) {
  return Single(CreateStep(ctx, document));
}

ValueWithError<DocumentMeta> GraphCollectionHandle::UpdateDocument(const Context& ctx, std::string_view key,
                                                                     const Body& update) {
  return Single(WriteStep(ctx, "PATCH", key, update));
}

ValueWithError<DocumentMeta> GraphCollectionHandle::ReplaceDocument(const Context& ctx, std::string_view key,
                                                                      const Body& document) {
  return Single(WriteStep(ctx, "PUT", key, document));
}

ValueWithError<DocumentMeta> GraphCollectionHandle::RemoveDocument(const Context& ctx, std::string_view key) {
  return Single(RemoveStep(ctx, key));
}

// Runs the steps one after another in list order. A failed step does not stop the ones after it;
// its error is kept in the batch while the call itself still succeeds, so callers must look at
// Errors as well.
Result<DocumentBatch> GraphCollectionHandle::Loop(const Context& ctx, size_t count,
                                                  const std::function<Step(const Context&, size_t)>& step) {
  DocumentBatch batch;
  // Both lists get their full length up front, so position i always belongs to input i. A count of
  // 0 gives a batch with empty lists.
  batch.Metas.resize(count);
  batch.Errors.resize(count);
  bool silent = false;
  for (size_t i = 0; i < count; ++i) {
    auto element_ctx = WithDocumentAt(ctx, i);
    // Returned as the error of the whole call, not as an entry in Errors.
    if (!element_ctx) return Failure(ApplyWithStack(element_ctx.error()));
    Step s = step(*element_ctx, i);
    silent = silent || s.settings.Silent;
    // Silent steps answer no metadata, but a document that failed under
    // the silent option still failed: its error stays at its position, so
    // that a refused document is never reported as written.
    batch.Metas[i] = std::move(s.meta);
    batch.Errors[i] = std::move(s.err);
  }
  // A silent batch in which every document succeeded answers nothing, as
  // the server's silent answer does.
  if (silent && !batch.Errors.FirstNonNil()) return DocumentBatch{};
  return batch;
}

// All checks on the lists as a whole run before the first request, so a bad argument is refused
// without any reading.
Result<DocumentBatch> GraphCollectionHandle::ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                           const Target& results) {
  // One result slot per key: the list must already have its length.
  std::optional<size_t> slots = results.Size();
  // Size gives no value when the target is not a list; the message then tells an empty target
  // ("ptr") from a single one ("struct").
  if (!slots) {
    return Failure(ApplyWithStack(NewInvalidArgumentError(
        fmt::format("results data must be of kind Array, got {}", results.empty() ? "ptr" : "struct"))));
  }
  // Must come before the length comparison, which dereferences keys.
  if (keys == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("keys nil")));
  // Three slots and two keys give "expected 3 keys, got 2".
  if (*slots != keys->size()) {
    return Failure(
        ApplyWithStack(NewInvalidArgumentError(fmt::format("expected {} keys, got {}", *slots, keys->size()))));
  }
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  return Loop(ctx, keys->size(), [&](const Context& element_ctx, size_t i) {
    // A slot that At cannot supply becomes an empty target, which ReadStep takes as a
    // metadata-only read.
    return ReadStep(element_ctx, (*keys)[i], results.At(i).value_or(Target()));
  });
}

Result<DocumentBatch> GraphCollectionHandle::CreateDocuments(const Context& ctx, const Body& documents) {
  // Only the list itself is checked here. A null element passes and is refused by CreateStep at
  // its own position, while the others are still sent.
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError("documents", documents)));
  return Loop(ctx, documents.size(),
              [&](const Context& element_ctx, size_t i) { return CreateStep(element_ctx, documents.At(i)); });
}

Result<DocumentBatch> GraphCollectionHandle::WriteMany(const Context& ctx, std::string_view method,
                                                       const std::vector<std::string>* keys, const Body& documents,
                                                       std::string_view what) {
  // Has to precede the loop, which indexes keys by document position without a bounds check and so
  // needs one key per document.
  if (Error e = CheckWriteList(documents, keys, what)) return Failure(ApplyWithStack(e));
  size_t count = documents.size();
  // The return type is spelled out because the braced return below gives the compiler nothing to
  // deduce it from.
  return Loop(ctx, count, [&](const Context& element_ctx, size_t i) -> Step {
    Body document = documents.At(i);
    if (keys != nullptr) return WriteStep(element_ctx, method, (*keys)[i], document);
    auto own = GetKeyFromDocument(document);
    // A document without a usable key fails only at its own position, and no request is sent for
    // it.
    if (!own) return {{}, {}, ApplyWithStack(own.error())};
    return WriteStep(element_ctx, method, *own, document);
  });
}

Result<DocumentBatch> GraphCollectionHandle::UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                             const Body& updates) {
  return WriteMany(ctx, "PATCH", keys, updates, "updates");
}

Result<DocumentBatch> GraphCollectionHandle::ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                              const Body& documents) {
  return WriteMany(ctx, "PUT", keys, documents, "documents");
}

Result<DocumentBatch> GraphCollectionHandle::RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) {
  // Null keys mean nothing to remove: the answer is an empty batch with no request sent, whereas
  // ReadDocuments treats null keys as an error.
  if (keys == nullptr) return DocumentBatch{};
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  return Loop(ctx, keys->size(),
              [&](const Context& element_ctx, size_t i) { return RemoveStep(element_ctx, (*keys)[i]); });
}

}  // namespace vivodareze::quorvex::graph_collection_internal
