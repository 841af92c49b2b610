// The document calls of the vertex collection handle: one request per
// document on the graph's vertex routes.
#include <fmt/format.h>

#include "quorvex/codec.h"
#include "quorvex/document_checks.h"
#include "quorvex/edge_collection_key.h"
#include "quorvex/path.h"
#include "quorvex/vertex_collection_handle.h"

namespace vivodareze::quorvex::vertex_internal {
namespace {

// Runs one element after the other, each under the call's options narrowed
// to it. Only a context that cannot be narrowed ends the call early.
//
// A silent call reads no metadata, yet its elements can still fail; their
// errors stay at their positions so that a refused document is never
// reported as written. Only a silent call in which every element succeeded
// answers no lists at all.
template <class Element>
Result<DocumentBatch> RunList(const Context& ctx, size_t count, Element element) {
  DocumentBatch batch;
  // Both lists get their full length up front, so slot i belongs to element i whether it succeeds,
  // fails or is refused before sending.
  batch.Metas.resize(count);
  batch.Errors.resize(count);
  bool silent = false;
  bool failed = false;
  for (size_t i = 0; i < count; ++i) {
    auto element_ctx = WithDocumentAt(ctx, i);
    // Narrowing happens just before each element runs, so the elements before i have already been
    // sent when it fails. Their outcomes are dropped with the batch: with one revision for two
    // keys, element 0 goes out and the call then answers only the error for index 1.
    if (!element_ctx) return Failure(ApplyWithStack(element_ctx.error()));
    auto [meta, settings, err] = element(*element_ctx, i);
    if (settings.Silent) silent = true;
    if (err) failed = true;
    // Metadata is kept even beside an error. An element whose metadata was read but whose document
    // did not fit its holder fills both slots.
    batch.Metas[i] = std::move(meta);
    batch.Errors[i] = std::move(err);
  }
  // Of three silent elements with the second refused, the caller gets three slots in each list and
  // an error at index 1; with all three accepted, both lists are empty.
  if (silent && !failed) return DocumentBatch{};
  return batch;
}

}  // namespace

// Reads the "vertex" member twice: once for the metadata, once for the caller's document. A
// failure in the second pass leaves the metadata in the outcome, which a list call keeps and a
// single call drops.
VertexCollectionHandle::Outcome VertexCollectionHandle::ReadOne(const Context& ctx, std::string_view key,
                                                                const Target& result) {
  Outcome out;
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  // The key is escaped into one path segment, so "c/d" is sent as "c%2Fd" and does not add a level
  // to the route.
  auto req = conn_->NewRequest("GET", JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  // Has to run before Do, because the options become headers and query values of this request. The
  // settings then travel with every later outcome, errors included, so that RunList can see
  // Silent.
  out.settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, std::move(out.settings), ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200}); !r) return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  LoadContextResponseValues(out.settings, **resp);
  if (auto r = (*resp)->ParseBody("vertex", TargetOf(&out.meta)); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  // An empty target asks for the metadata alone.
  if (!result.empty()) {
    if (auto r = (*resp)->ParseBody("vertex", result); !r) out.err = ApplyWithStack(r.error());
  }
  return out;
}

// Posts to the collection's own path, without a key segment; a key can only come from the document
// or from the server. A null document, such as an absent list element, is refused before a request
// is made.
VertexCollectionHandle::Outcome VertexCollectionHandle::CreateOne(const Context& ctx, const Body& document) {
  Outcome out;
  if (document.is_null()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("document nil"))};
  auto req = conn_->NewRequest("POST", RelPath());
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(document); !r) return {{}, {}, ApplyWithStack(r.error())};
  out.settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, std::move(out.settings), ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  // The status has been checked by now, so a silent create still reports a refusal; only the
  // reading of the answer is skipped.
  if (out.settings.Silent) return out;
  if (auto r = (*resp)->ParseBody("vertex", TargetOf(&out.meta)); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  // A null pointer here means that no holder was given for the new document.
  if (const Target* neu = OptionTarget(out.settings.ReturnNew)) {
    if (auto r = (*resp)->ParseBody("new", *neu); !r) out.err = ApplyWithStack(r.error());
  }
  return out;
}

// Serves update and replace. The method decides two things besides the verb: the wording for a
// null body ("update nil" or "document nil") and which statuses count as success.
VertexCollectionHandle::Outcome VertexCollectionHandle::WriteOne(const Context& ctx, std::string_view method,
                                                                 std::string_view key, const Body& body) {
  const bool update = method == "PATCH";
  Outcome out;
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  if (body.is_null()) {
    return {{}, {}, ApplyWithStack(NewInvalidArgumentError(update ? "update nil" : "document nil"))};
  }
  auto req = conn_->NewRequest(method, JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  if (auto r = (*req)->SetBody(body); !r) return {{}, {}, ApplyWithStack(r.error())};
  out.settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, std::move(out.settings), ApplyWithStack(resp.error())};
  // A 200 is accepted for PATCH but is an error for PUT.
  auto status = update ? (*resp)->CheckStatus({200, 201, 202}) : (*resp)->CheckStatus({201, 202});
  if (!status) return {{}, std::move(out.settings), ApplyWithStack(status.error())};
  if (out.settings.Silent) return out;
  if (auto r = (*resp)->ParseBody("vertex", TargetOf(&out.meta)); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  // The old document is read before the new one, and the first failure stops the loop: if "old"
  // does not fit its holder, the "new" holder is not filled. The write itself has already been
  // accepted at this point.
  for (auto [holder, member] : {std::pair{OptionTarget(out.settings.ReturnOld), "old"},
                                std::pair{OptionTarget(out.settings.ReturnNew), "new"}}) {
    if (holder == nullptr) continue;
    if (auto r = (*resp)->ParseBody(member, *holder); !r) {
      out.err = ApplyWithStack(r.error());
      return out;
    }
  }
  return out;
}

VertexCollectionHandle::Outcome VertexCollectionHandle::RemoveOne(const Context& ctx, std::string_view key) {
  Outcome out;
  if (key.empty()) return {{}, {}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  auto req = conn_->NewRequest("DELETE", JoinPath({RelPath(), EscapeName(key)}));
  if (!req) return {{}, {}, ApplyWithStack(req.error())};
  out.settings = ApplyContextSettings(ctx, **req);
  // Whether the old document was asked for is known only once the options have been applied, so
  // the test sits here, still ahead of Do: nothing is removed. In a list call each element gets
  // this error at its own position.
  if (out.settings.ReturnOld.has_value()) {
    return {{}, std::move(out.settings),
            ApplyWithStack(NewInvalidArgumentError("ReturnOld is not support when removing vertices"))};
  }
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, std::move(out.settings), ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200, 202}); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  if (out.settings.Silent) return out;
  if (auto r = (*resp)->ParseBody("vertex", TargetOf(&out.meta)); !r) {
    return {{}, std::move(out.settings), ApplyWithStack(r.error())};
  }
  return out;
}

namespace {

// A single call answers its metadata only when it succeeded.
std::pair<DocumentMeta, Error> Single(auto outcome) {
  // The auto parameter lets this free function take an Outcome, whose name is private to the
  // handle. Metadata read before a holder failed is discarded here.
  if (outcome.err) return {DocumentMeta{}, ApplyWithStack(outcome.err)};
  return {std::move(outcome.meta), Error()};
}

}  // namespace

std::pair<DocumentMeta, Error> VertexCollectionHandle::ReadDocument(const Context& ctx, std::string_view key,
                                                                    const Target& result) {
  return Single(ReadOne(ctx, key, result));
}

std::pair<DocumentMeta, Error> VertexCollectionHandle::CreateDocument(const Context& ctx, const Body& document) {
  return Single(CreateOne(ctx, document));
}

std::pair<DocumentMeta, Error> VertexCollectionHandle::UpdateDocument(const Context& ctx, std::string_view key,
                                                                      const Body& update) {
  return Single(WriteOne(ctx, "PATCH", key, update));
}

std::pair<DocumentMeta, Error> VertexCollectionHandle::ReplaceDocument(const Context& ctx, std::string_view key,
                                                                       const Body& document) {
  return Single(WriteOne(ctx, "PUT", key, document));
}

std::pair<DocumentMeta, Error> VertexCollectionHandle::RemoveDocument(const Context& ctx, std::string_view key) {
  return Single(RemoveOne(ctx, key));
}

// All argument checks come before the first request, in this order: kind of results, null keys,
// count, empty keys. A call with several mistakes reports the first of them.
Result<DocumentBatch> VertexCollectionHandle::ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                            const Target& results) {
  std::optional<size_t> count = results.Size();
  if (!count) {
    // An empty target is reported as "ptr", and a target of some other non-list kind as "struct".
    return Failure(ApplyWithStack(NewInvalidArgumentError(
        fmt::format("results data must be of kind Array, got {}", results.empty() ? "ptr" : "struct"))));
  }
  if (keys == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("keys nil")));
  // The holders set the expected number: three slots and two keys give "expected 3 keys, got 2".
  if (*count != keys->size()) {
    return Failure(
        ApplyWithStack(NewInvalidArgumentError(fmt::format("expected {} keys, got {}", *count, keys->size()))));
  }
  // One empty key refuses the whole list here. Left to ReadOne, it would fail alone, after the
  // elements before it had been sent.
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  return RunList(ctx, keys->size(), [&](const Context& element_ctx, size_t i) {
    // A slot without a holder falls back to an empty target, which makes that element a read of
    // metadata only.
    return ReadOne(element_ctx, (*keys)[i], results.At(i).value_or(Target()));
  });
}

Result<DocumentBatch> VertexCollectionHandle::CreateDocuments(const Context& ctx, const Body& documents) {
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError("documents", documents)));
  return RunList(ctx, documents.size(),
                 [&](const Context& element_ctx, size_t i) { return CreateOne(element_ctx, documents.At(i)); });
}

// Takes the kind of list, the count and the given keys as conditions for the whole call, while a
// null element or one without a key fails alone. what is the argument's name as the kind error
// shows it.
Result<DocumentBatch> VertexCollectionHandle::WriteMany(const Context& ctx, std::string_view method,
                                                        const std::vector<std::string>* keys, const Body& documents,
                                                        std::string_view what) {
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError(what, documents)));
  size_t count = documents.size();
  if (keys != nullptr) {
    if (keys->size() != count) {
      return Failure(
          ApplyWithStack(NewInvalidArgumentError(fmt::format("expected {} keys, got {}", count, keys->size()))));
    }
    if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  }
  return RunList(ctx, count, [&](const Context& element_ctx, size_t i) {
    Body document = documents.At(i);
    std::string key;
    // Given keys win: a "_key" inside the document is not looked at for the route, though it stays
    // in the body.
    if (keys != nullptr) {
      key = (*keys)[i];
    } else {
      auto own = GetKeyFromDocument(document);
      // No request is made for this element; RunList records the error in its slot and goes on
      // with the next one.
      if (!own) return Outcome{{}, {}, own.error()};
      key = std::move(*own);
    }
    return WriteOne(element_ctx, method, key, document);
  });
}

Result<DocumentBatch> VertexCollectionHandle::UpdateDocuments(const Context& ctx,
                                                              const std::vector<std::string>* keys,
                                                              const Body& updates) {
  return WriteMany(ctx, "PATCH", keys, updates, "updates");
}

Result<DocumentBatch> VertexCollectionHandle::ReplaceDocuments(const Context& ctx,
                                                               const std::vector<std::string>* keys,
                                                               const Body& documents) {
  return WriteMany(ctx, "PUT", keys, documents, "documents");
}

Result<DocumentBatch> VertexCollectionHandle::RemoveDocuments(const Context& ctx,
                                                              const std::vector<std::string>* keys) {
  // Null keys count as an empty list here, whereas ReadDocuments refuses them. The empty list is
  // static so that the reference below stays valid and a given list is not copied.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& list = keys == nullptr ? kNone : *keys;
  if (Error e = CheckKeys(list)) return Failure(ApplyWithStack(e));
  // With no keys the loop does not run, and the answer is two empty lists.
  return RunList(ctx, list.size(),
                 [&](const Context& element_ctx, size_t i) { return RemoveOne(element_ctx, list[i]); });
}

}  // namespace vivodareze::quorvex::vertex_internal
