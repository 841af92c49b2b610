// The document calls of the edge collection handle. The graph's edge routes
// take one document per request, so the batch calls loop over the single
// steps, each under the context narrowed to its document.
#include <fmt/format.h>

#include "quorvex/codec.h"
#include "quorvex/document_checks.h"
#include "quorvex/edge_collection_handle.h"
#include "quorvex/edge_collection_key.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::edge_internal {
namespace {

// A single call answers no metadata beside an error.
std::pair<DocumentMeta, Error> Single(DocumentMeta meta, Error err) {
  if (err) return {{}, std::move(err)};
  return {std::move(meta), Error()};
}

}  // namespace

// Decodes the "edge" member twice, first as metadata and then into the caller's target. If only
// the second decoding fails, the step carries both metadata and an error: Single drops that
// metadata, while Loop keeps it at the document's position.
EdgeCollectionHandle::Step EdgeCollectionHandle::ReadStep(const Context& ctx, std::string_view key,
                                                          const Target& result) {
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  // Escaping keeps the key one path segment: "c/d" travels as "c%2Fd" and cannot reach into
  // another route.
  auto req = conn_->NewRequest("GET", JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  // Must run before Do, because it writes the context's options into the request. The settings it
  // returns are needed again once the answer is there.
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, {}, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200}); !r) return {{}, {}, ApplyWithStack(r.error())};
  // Placed after the status check, so a refused answer loads nothing into the context's response
  // values.
  LoadContextResponseValues(settings, **resp);
  DocumentMeta meta;
  // An answer without an "edge" member is no error and leaves the metadata at its defaults.
  if (auto r = (*resp)->ParseBody("edge", TargetOf(&meta)); !r) return {{}, {}, ApplyWithStack(r.error())};
  // An empty target means the caller wants the metadata alone.
  if (!result.empty()) {
    if (auto r = (*resp)->ParseBody("edge", result); !r) return {meta, {}, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

EdgeCollectionHandle::Step EdgeCollectionHandle::CreateStep(const Context& ctx, const Body& document) {
  // Refused before a request is built, so in a batch an absent element costs no round trip and
  // fails only at its own position.
  if (document.is_null()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("document nil"))};
  auto req = conn_->NewRequest("POST", RelPath());
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(document); !r) return {{}, {}, ApplyWithStack(r.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  // From here on the settings go back beside errors as well, so that Loop learns of the silent
  // option even from a document that failed.
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return {{}, settings, ApplyWithStack(r.error())};
  // The answer's body is not read under the silent option, so the metadata stays empty and a
  // ReturnNew target is left as it was.
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody("edge", TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  if (const Target* neu = OptionTarget(settings.ReturnNew)) {
    if (auto r = (*resp)->ParseBody("new", *neu); !r) return {meta, settings, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

// The common path of update and replace, which differ in the method, the text for an absent body
// and the accepted statuses. The key is checked before the body, so a call with neither reports
// "key is empty".
EdgeCollectionHandle::Step EdgeCollectionHandle::WriteStep(const Context& ctx, std::string_view method,
                                                           std::string_view key, const Body& body,
                                                           std::string_view nil_message,
                                                           std::initializer_list<int> accepted) {
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  if (body.is_null()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError(std::string(nil_message)))};
  auto req = conn_->NewRequest(method, JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(body); !r) return {{}, {}, ApplyWithStack(r.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus(accepted); !r) return {{}, settings, ApplyWithStack(r.error())};
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody("edge", TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  // Targets that were not asked for are null and skipped. The old version is decoded first, so
  // when "new" fails to decode, the caller's old target has already been filled.
  for (auto [target, member] : {std::pair{OptionTarget(settings.ReturnOld), "old"},
                                std::pair{OptionTarget(settings.ReturnNew), "new"}}) {
    if (target == nullptr) continue;
    if (auto r = (*resp)->ParseBody(member, *target); !r) return {meta, settings, ApplyWithStack(r.error())};
  }
  return {meta, std::move(settings), Error()};
}

EdgeCollectionHandle::Step EdgeCollectionHandle::RemoveStep(const Context& ctx, std::string_view key) {
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  auto req = conn_->NewRequest("DELETE", JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  // The settings are read from the context here, so the ReturnOld check has to follow this call.
  // On refusal the request already built is dropped unsent.
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  // The edge routes cannot return the removed edge; refuse before sending
  // rather than report an old version that never comes.
  if (settings.ReturnOld.has_value()) {
    return {{}, {}, ApplyWithStack(NewInvalidArgumentError("ReturnOld is not supported when removing edges"))};
  }
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, settings, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200, 202}); !r) return {{}, settings, ApplyWithStack(r.error())};
  if (settings.Silent) return {{}, settings, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody("edge", TargetOf(&meta)); !r) return {{}, settings, ApplyWithStack(r.error())};
  return {meta, std::move(settings), Error()};
}

std::pair<DocumentMeta, Error> EdgeCollectionHandle::ReadDocument(const Context& ctx, std::string_view key,
                                                                  const Target& result) {
  Step s = ReadStep(ctx, key, result);
  return Single(std::move(s.meta), std::move(s.err));
}

std::pair<DocumentMeta, Error> EdgeCollectionHandle::CreateDocument(const Context& ctx, const Body& document) {
  Step s = CreateStep(ctx, document);
  return Single(std::move(s.meta), std::move(s.err));
}

std::pair<DocumentMeta, Error> EdgeCollectionHandle::UpdateDocument(const Context& ctx, std::string_view key,
                                                                    const Body& update) {
  // PATCH accepts a 200 as well; the PUT of ReplaceDocument treats a 200 as a failure.
  Step s = WriteStep(ctx, "PATCH", key, update, "update nil", {200, 201, 202});
  return Single(std::move(s.meta), std::move(s.err));
}

std::pair<DocumentMeta, Error> EdgeCollectionHandle::ReplaceDocument(const Context& ctx, std::string_view key,
                                                                     const Body& document) {
  Step s = WriteStep(ctx, "PUT", key, document, "document nil", {201, 202});
  return Single(std::move(s.meta), std::move(s.err));
}

std::pair<DocumentMeta, Error> EdgeCollectionHandle::RemoveDocument(const Context& ctx, std::string_view key) {
  Step s = RemoveStep(ctx, key);
  return Single(std::move(s.meta), std::move(s.err));
}

// Runs the step for positions 0 to count - 1 in order, with Metas[i] and Errors[i] belonging to
// document i. A failed step is recorded and the loop goes on. Only a context that cannot be
// narrowed ends the batch, and then the results gathered so far are lost although their requests
// were sent.
Result<DocumentBatch> EdgeCollectionHandle::Loop(const Context& ctx, size_t count,
                                                 const std::function<Step(const Context&, size_t)>& step) {
  DocumentBatch batch;
  batch.Metas.resize(count);
  batch.Errors.resize(count);
  bool silent = false;
  for (size_t i = 0; i < count; ++i) {
    // Picks the per-document part of list options. With one revision and two keys, document 0 is
    // sent with its revision and position 1 fails here.
    auto element_ctx = WithDocumentAt(ctx, i);
    if (!element_ctx) return Failure(ApplyWithStack(element_ctx.error()));
    Step s = step(*element_ctx, i);
    // Gathered over all steps because a step refused before its settings were read reports Silent
    // as false. With a silent success followed by a document without a key, the flag is still
    // true, but the error keeps the full batch in the answer.
    silent = silent || s.settings.Silent;
    // Silent steps answer no metadata, but a document that failed under
    // the silent option still failed: its error stays at its position.
    batch.Metas[i] = std::move(s.meta);
    batch.Errors[i] = std::move(s.err);
  }
  // A silent batch in which every document succeeded answers nothing, as
  // the server's silent answer does.
  if (silent && !batch.Errors.FirstNonNil()) return DocumentBatch{};
  return batch;
}

// Checks that concern the whole batch come first and send nothing when they fail; what concerns
// one document is left to its step and fails only there. A null key list means that each document
// supplies its own key.
Result<DocumentBatch> EdgeCollectionHandle::WriteMany(const Context& ctx, std::string_view method,
                                                      const std::vector<std::string>* keys, const Body& documents,
                                                      std::string_view what, std::string_view nil_message,
                                                      std::initializer_list<int> accepted) {
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError(what, documents)));
  size_t count = documents.size();
  if (keys != nullptr) {
    if (keys->size() != count) {
      return Failure(
          ApplyWithStack(NewInvalidArgumentError(fmt::format("expected {} keys, got {}", count, keys->size()))));
    }
    // One empty key in the list refuses the whole batch, whereas an empty or missing "_key" inside
    // a document fails only that document.
    if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  }
  // The return type is spelled out because a braced list gives the compiler nothing to deduce
  // from. Capturing by reference works since Loop finishes all its calls before WriteMany returns.
  return Loop(ctx, count, [&](const Context& element_ctx, size_t i) -> Step {
    Body document = documents.At(i);
    std::string key;
    // Given keys win: with key "k1", a document whose own "_key" is "other" is still written to
    // "k1", and its own key is not looked up.
    if (keys != nullptr) {
      key = (*keys)[i];
    } else {
      auto found = GetKeyFromDocument(document);
      if (!found) return {{}, {}, ApplyWithStack(found.error())};
      key = std::move(*found);
    }
    return WriteStep(element_ctx, method, key, document, nil_message, accepted);
  });
}

Result<DocumentBatch> EdgeCollectionHandle::UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                            const Body& updates) {
  return WriteMany(ctx, "PATCH", keys, updates, "updates", "update nil", {200, 201, 202});
}

Result<DocumentBatch> EdgeCollectionHandle::ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                             const Body& documents) {
  return WriteMany(ctx, "PUT", keys, documents, "documents", "document nil", {201, 202});
}

Result<DocumentBatch> EdgeCollectionHandle::CreateDocuments(const Context& ctx, const Body& documents) {
  // Only the outer list is checked here. An absent element is refused by CreateStep with "document
  // nil" at its position, after the earlier documents were sent.
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError("documents", documents)));
  return Loop(ctx, documents.size(),
              [&](const Context& element_ctx, size_t i) { return CreateStep(element_ctx, documents.At(i)); });
}

Result<DocumentBatch> EdgeCollectionHandle::RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) {
  // Without a key list there is nothing to remove, which is an empty success. ReadDocuments
  // answers the same argument with the error "keys nil".
  if (keys == nullptr) return DocumentBatch{};
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  return Loop(ctx, keys->size(), [&](const Context& element_ctx, size_t i) { return RemoveStep(element_ctx, (*keys)[i]); });
}

Result<DocumentBatch> EdgeCollectionHandle::ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                          const Target& results) {
  // One result slot per key: the list must already have its length.
  std::optional<size_t> slots = results.Size();
  // Only a list target has a size. The error text says "ptr" for an empty target and "struct" for
  // any other target without one.
  if (!slots) {
    return Failure(ApplyWithStack(NewInvalidArgumentError(
        fmt::format("results data must be of kind Array, got {}", results.empty() ? "ptr" : "struct"))));
  }
  if (keys == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("keys nil")));
  // The slots are the expected number in the message: three slots with two keys give "expected 3
  // keys, got 2".
  if (*slots != keys->size()) {
    return Failure(
        ApplyWithStack(NewInvalidArgumentError(fmt::format("expected {} keys, got {}", *slots, keys->size()))));
  }
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  return Loop(ctx, keys->size(), [&](const Context& element_ctx, size_t i) {
    // Each read decodes straight into the slot of its key, so a failed read leaves the other slots
    // alone. A position without a target falls back to an empty one, which reads the metadata
    // only.
    return ReadStep(element_ctx, (*keys)[i], results.At(i).value_or(Target()));
  });
}

}  // namespace vivodareze::quorvex::edge_internal
