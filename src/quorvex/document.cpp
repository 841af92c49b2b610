// The document calls of the collection handle.
#include <fmt/format.h>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/document_checks.h"
#include "quorvex/collection_handle.h"
#include "quorvex/context_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::collection_internal {

// Builds the per-document members that are merged into a batch body. An empty optional means that
// there is nothing to merge, which differs from a list with no elements. Keys {"a","b"} with
// revisions {"1","2"} give {_key:a,_rev:1} and {_key:b,_rev:2}.
Result<std::optional<std::vector<MergeMap>>> CreateMergeArray(const std::vector<std::string>* keys,
                                                              const std::vector<std::string>* revisions) {
  std::vector<MergeMap> out;
  if (keys == nullptr && revisions == nullptr) return std::optional<std::vector<MergeMap>>();
  // Revisions alone give one element each, holding just "_rev". There are no keys here to compare
  // their number with.
  if (keys == nullptr) {
    for (const auto& rev : *revisions) out.push_back(MergeMap{{"_rev", BodyOf(rev)}});
    return std::optional(std::move(out));
  }
  // Keys and revisions are paired by index, so unequal lengths are refused: 2 keys with 3
  // revisions is an error.
  if (revisions != nullptr && revisions->size() != keys->size()) {
    return Failure(NewInvalidArgumentError(
        fmt::format("#keys must be equal to #revs, got {}, {}", keys->size(), revisions->size())));
  }
  for (size_t i = 0; i < keys->size(); ++i) {
    MergeMap m{{"_key", BodyOf((*keys)[i])}};
    if (revisions != nullptr) m["_rev"] = BodyOf((*revisions)[i]);
    out.push_back(std::move(m));
  }
  return std::optional(std::move(out));
}

// Turns an array answer into a batch with exactly count entries in both Metas and Errors, where
// index i belongs to document i of the request. Only an answer that cannot be read as an array
// fails the whole call; other problems go into Errors at their own index. Elements beyond count
// are ignored.
Result<DocumentBatch> ParseResponseArray(Response& resp, size_t count, const Target* results,
                                         const ContextSettings& settings) {
  auto elements = resp.ParseArrayBody();
  if (!elements) return Failure(elements.error());
  DocumentBatch batch;
  batch.Metas.resize(count);
  batch.Errors.resize(count);
  const Target* olds = OptionTarget(settings.ReturnOld);
  const Target* news = OptionTarget(settings.ReturnNew);
  for (size_t i = 0; i < count; ++i) {
    // A short answer must not leave documents looking written: each one
    // without an element gets an error of its own.
    if (i >= elements->size()) {
      batch.Errors[i] = Errorf("the answer holds {} results for {} documents: none for document {}",
                               elements->size(), count, i);
      continue;
    }
    // This pointer keeps the element alive for as long as the reference below is in use.
    const ResponsePtr held = (*elements)[i];
    Response& element = *held;
    // Each element has a status of its own, so one refused document leaves the others untouched.
    // Its meta stays at the default value.
    if (auto r = element.CheckStatus({200, 201, 202}); !r) {
      batch.Errors[i] = r.error();
      continue;
    }
    DocumentMeta meta;
    if (auto r = element.ParseBody("", TargetOf(&meta)); !r) {
      batch.Errors[i] = r.error();
    } else {
      // The meta is stored before the old and new versions are read. If one of those cannot be
      // decoded, the entry holds both a meta and an error.
      batch.Metas[i] = std::move(meta);
      for (auto [target, member] : {std::pair{olds, "old"}, std::pair{news, "new"}}) {
        if (target == nullptr || target->empty()) continue;
        // A list target gives slot i for document i. A target without slots cannot take a batch,
        // and that is reported for the document, not for the call.
        auto slot = target->At(i);
        if (!slot) {
          batch.Errors[i] = NewInvalidArgumentError(fmt::format("the {} versions of a batch need a list", member));
          continue;
        }
        if (auto r = element.ParseBody(member, *slot); !r) batch.Errors[i] = r.error();
      }
    }
    if (results != nullptr && !results->empty()) {
      // A target without a slot is passed over here; ReadDocuments, which supplies results, has
      // checked for slots before sending.
      if (auto slot = results->At(i)) {
        if (auto r = element.ParseBody("", *slot); !r) batch.Errors[i] = r.error();
      }
    }
  }
  return batch;
}

// Decides by the status of a HEAD request, without parsing a body. 404 counts as accepted, so that
// it reaches the last line as an answer and not as an error.
Result<bool> CollectionHandle::DocumentExists(const Context& ctx, std::string_view key) {
  if (key.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("key is empty")));
  auto req = conn_->NewRequest("HEAD", JoinPath({RelPath("document"), url::PathEscape(key)}));
  if (!req) return Failure(ApplyWithStack(req.error()));
  ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  // Only "not found" means absent: a refused login or a failing server
  // says nothing about the document.
  if (auto r = (*resp)->CheckStatus({200, 404}); !r) return Failure(ApplyWithStack(r.error()));
  return (*resp)->StatusCode() == 200;
}

// The same body is decoded twice: first into the meta, then into the caller's target. If only the
// second step fails, the meta is returned together with the error.
ValueWithError<DocumentMeta> CollectionHandle::ReadDocument(const Context& ctx, std::string_view key,
                                                              const Target& result) {
  if (key.empty()) return {{}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  auto req = conn_->NewRequest("GET", JoinPath({RelPath("document"), url::PathEscape(key)}));
  if (!req) return {{}, ApplyWithStack(req.error())};
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus({200}); !r) return {{}, ApplyWithStack(r.error())};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody("", TargetOf(&meta)); !r) return {{}, ApplyWithStack(r.error())};
  // Comes before the caller's target is decoded, so a failure there does not keep these values
  // from the context.
  LoadContextResponseValues(settings, **resp);
  if (!result.empty()) {
    if (auto r = (*resp)->ParseBody("", result); !r) return {meta, ApplyWithStack(r.error())};
  }
  return {meta, Error()};
}

// The common path of the single-document writes. An empty key is what CreateDocument passes, so
// the calls that need a key must refuse an empty one before they come here. The read_old and
// read_new flags say which versions the operation can have; each is read only if the context also
// supplies a target for it.
ValueWithError<DocumentMeta> CollectionHandle::WriteOne(const Context& ctx, std::string_view method,
                                                          std::string_view key, const Body* body,
                                                          std::initializer_list<int> accepted, bool read_old,
                                                          bool read_new) {
  auto req = conn_->NewRequest(method, JoinPath({RelPath("document"), url::PathEscape(key)}));
  if (!req) return {{}, ApplyWithStack(req.error())};
  if (body != nullptr) {
    if (auto r = (*req)->SetBody(*body); !r) return {{}, ApplyWithStack(r.error())};
  }
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return {{}, ApplyWithStack(resp.error())};
  if (auto r = (*resp)->CheckStatus(accepted); !r) return {{}, ApplyWithStack(r.error())};
  // A silent write returns an empty meta with no error, and the body is not parsed. Callers cannot
  // take an empty meta for a failure.
  if (settings.Silent) return {{}, Error()};
  DocumentMeta meta;
  if (auto r = (*resp)->ParseBody("", TargetOf(&meta)); !r) return {{}, ApplyWithStack(r.error())};
  // The write has been accepted by now, so a version that cannot be decoded returns its error
  // along with the meta.
  if (const Target* old = OptionTarget(settings.ReturnOld); read_old && old != nullptr) {
    if (auto r = (*resp)->ParseBody("old", *old); !r) return {meta, ApplyWithStack(r.error())};
  }
  if (const Target* neu = OptionTarget(settings.ReturnNew); read_new && neu != nullptr) {
    if (auto r = (*resp)->ParseBody("new", *neu); !r) return {meta, ApplyWithStack(r.error())};
  }
  return {meta, Error()};
}

ValueWithError<DocumentMeta> CollectionHandle::CreateDocument(const Context& ctx, const Body& document) {
  // A null body is refused here, before a request is built.
  if (document.is_null()) return {{}, ApplyWithStack(NewInvalidArgumentError("document nil"))};
  // A creation reads just the new version, even if the context has a target for the old one.
  return WriteOne(ctx, "POST", "", &document, {201, 202}, false, true);
}

ValueWithError<DocumentMeta> CollectionHandle::UpdateDocument(const Context& ctx, std::string_view key,
                                                                const Body& update) {
  if (key.empty()) return {{}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  if (update.is_null()) return {{}, ApplyWithStack(NewInvalidArgumentError("update nil"))};
  // PATCH is what sets an update apart from ReplaceDocument, which sends PUT with the same
  // statuses and flags.
  return WriteOne(ctx, "PATCH", key, &update, {201, 202}, true, true);
}

ValueWithError<DocumentMeta> CollectionHandle::ReplaceDocument(const Context& ctx, std::string_view key,
                                                                 const Body& document) {
  if (key.empty()) return {{}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  if (document.is_null()) return {{}, ApplyWithStack(NewInvalidArgumentError("document nil"))};
  return WriteOne(ctx, "PUT", key, &document, {201, 202}, true, true);
}

ValueWithError<DocumentMeta> CollectionHandle::RemoveDocument(const Context& ctx, std::string_view key) {
  if (key.empty()) return {{}, ApplyWithStack(NewInvalidArgumentError("key is empty"))};
  // A removal has no body and no new version to read, and it accepts 200 where the other writes
  // accept 201.
  return WriteOne(ctx, "DELETE", key, nullptr, {200, 202}, true, false);
}

// The common path of the batch update and replace. The word in what names the argument for the
// checks. Failures of single documents are found in the batch, so a call that succeeds may still
// hold errors.
Result<DocumentBatch> CollectionHandle::WriteMany(const Context& ctx, std::string_view method,
                                                  const std::vector<std::string>* keys, const Body& documents,
                                                  std::string_view what) {
  if (Error e = CheckWriteList(documents, keys, what)) return Failure(ApplyWithStack(e));
  // The answer is matched against this count, so an answer with 2 elements for 3 documents leaves
  // an error at index 2.
  size_t count = documents.size();
  auto req = conn_->NewRequest(method, RelPath("document"));
  if (!req) return Failure(ApplyWithStack(req.error()));
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  // Revisions come from the context and not from a parameter. CreateMergeArray checks their number
  // when keys are given as well.
  const auto* revisions = OptionAs<std::vector<std::string>>(ctx, kKeyRevisions);
  auto merge = CreateMergeArray(keys, revisions);
  if (!merge) return Failure(ApplyWithStack(merge.error()));
  // The pointer is null when there are neither keys nor revisions, and the documents then go out
  // with nothing merged in.
  if (auto r = (*req)->SetBodyArray(documents, *merge ? &**merge : nullptr); !r) {
    return Failure(ApplyWithStack(r.error()));
  }
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return Failure(ApplyWithStack(r.error()));
  // A silent call returns a batch whose lists are empty, not one entry per document, so callers
  // must not index it by document.
  if (settings.Silent) return DocumentBatch{};
  auto batch = ParseResponseArray(**resp, count, nullptr, settings);
  if (!batch) return Failure(ApplyWithStack(batch.error()));
  return batch;
}

Result<DocumentBatch> CollectionHandle::UpdateDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                        const Body& updates) {
  return WriteMany(ctx, "PATCH", keys, updates, "updates");
}

Result<DocumentBatch> CollectionHandle::ReplaceDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                         const Body& documents) {
  return WriteMany(ctx, "PUT", keys, documents, "documents");
}

Result<DocumentBatch> CollectionHandle::CreateDocuments(const Context& ctx, const Body& documents) {
  // Only a list is taken: the answer is matched by position against the number of documents.
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError("documents", documents)));
  auto req = conn_->NewRequest("POST", RelPath("document"));
  if (!req) return Failure(ApplyWithStack(req.error()));
  if (auto r = (*req)->SetBody(documents); !r) return Failure(ApplyWithStack(r.error()));
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({201, 202}); !r) return Failure(ApplyWithStack(r.error()));
  if (settings.Silent) return DocumentBatch{};
  auto batch = ParseResponseArray(**resp, documents.size(), nullptr, settings);
  if (!batch) return Failure(ApplyWithStack(batch.error()));
  return batch;
}

// Keys may be null: the key check is then skipped, and with a count of 0 the batch has no entries.
Result<DocumentBatch> CollectionHandle::RemoveDocuments(const Context& ctx, const std::vector<std::string>* keys) {
  if (keys != nullptr) {
    if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  }
  size_t count = keys == nullptr ? 0 : keys->size();
  auto req = conn_->NewRequest("DELETE", RelPath("document"));
  if (!req) return Failure(ApplyWithStack(req.error()));
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  const auto* revisions = OptionAs<std::vector<std::string>>(ctx, kKeyRevisions);
  // Here the merge array is itself the body. Each element names a document by "_key", with "_rev"
  // beside it when the context has revisions.
  auto merge = CreateMergeArray(keys, revisions);
  if (!merge) return Failure(ApplyWithStack(merge.error()));
  // No keys at all is sent as the JSON null: the array encoder takes lists only.
  auto set = *merge ? (*req)->SetBodyArray(BodyOf(**merge), nullptr) : (*req)->SetBody(Body());
  if (!set) return Failure(ApplyWithStack(set.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({200, 202}); !r) return Failure(ApplyWithStack(r.error()));
  if (settings.Silent) return DocumentBatch{};
  auto batch = ParseResponseArray(**resp, count, nullptr, settings);
  if (!batch) return Failure(ApplyWithStack(batch.error()));
  return batch;
}

// The target and the keys are checked before a request is built, so a target that cannot hold a
// list costs no round trip.
Result<DocumentBatch> CollectionHandle::ReadDocuments(const Context& ctx, const std::vector<std::string>* keys,
                                                      const Target& results) {
  if (results.empty()) {
    return Failure(ApplyWithStack(NewInvalidArgumentError("results data must be of kind Array, got ptr")));
  }
  if (keys == nullptr) return Failure(ApplyWithStack(NewInvalidArgumentError("keys nil")));
  // A list target grows to one slot per key; any other target has no slots.
  if (!keys->empty() && !results.At(0)) {
    return Failure(ApplyWithStack(NewInvalidArgumentError("results data must be of kind Array, got struct")));
  }
  if (Error e = CheckKeys(*keys)) return Failure(ApplyWithStack(e));
  // Method and path are the same as for ReplaceDocuments. The onlyget parameter set below is what
  // makes this a read, so it must not be dropped.
  auto req = conn_->NewRequest("PUT", RelPath("document"));
  if (!req) return Failure(ApplyWithStack(req.error()));
  (*req)->SetQuery("onlyget", "1");
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  // The keys go out as a plain list of strings, without the "_key" objects that the batch removal
  // sends.
  if (auto r = (*req)->SetBodyArray(BodyOf(*keys), nullptr); !r) return Failure(ApplyWithStack(r.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
  LoadContextResponseValues(settings, **resp);
  // A key whose element has a failing status gets its error at its own index, and the documents of
  // the other keys are still stored in their slots.
  auto batch = ParseResponseArray(**resp, keys->size(), &results, settings);
  if (!batch) return Failure(ApplyWithStack(batch.error()));
  return batch;
}

// Uses the import route of the database, so the collection is named in the query and not in the
// path. The result is one set of statistics, not an entry per document.
Result<ImportDocumentStatistics> CollectionHandle::ImportDocuments(const Context& ctx, const Body& documents,
                                                                   const ImportDocumentOptions* options) {
  if (documents.kind() != Body::Kind::kList) return Failure(ApplyWithStack(KindError("documents", documents)));
  auto req = conn_->NewRequest("POST", JoinPath({"_db", url::PathEscape(db_->Name()), "_api/import"}));
  if (!req) return Failure(ApplyWithStack(req.error()));
  (*req)->SetQuery("collection", name_);
  (*req)->SetQuery("type", "documents");
  // Parameters are sent only for options that are set. With null or default options none of them
  // goes out, and the server's defaults hold.
  if (options != nullptr) {
    if (!options->FromPrefix.empty()) (*req)->SetQuery("fromPrefix", options->FromPrefix);
    if (!options->ToPrefix.empty()) (*req)->SetQuery("toPrefix", options->ToPrefix);
    if (options->Overwrite) (*req)->SetQuery("overwrite", "true");
    if (!options->OnDuplicate.empty()) (*req)->SetQuery("onDuplicate", options->OnDuplicate.value);
    if (options->Complete) (*req)->SetQuery("complete", "true");
  }
  if (auto r = (*req)->SetBodyImportArray(documents); !r) return Failure(ApplyWithStack(r.error()));
  ContextSettings settings = ApplyContextSettings(ctx, **req);
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({201}); !r) return Failure(ApplyWithStack(r.error()));
  ImportDocumentStatistics stats;
  if (auto r = (*resp)->ParseBody("", TargetOf(&stats)); !r) return Failure(ApplyWithStack(r.error()));
  // The details are read from the same answer, and only if the context supplies a place for them.
  // If they cannot be decoded the call fails, although the server has already answered 201 to the
  // import.
  if (settings.ImportDetails != nullptr) {
    if (auto r = (*resp)->ParseBody("details", TargetOf(settings.ImportDetails)); !r) {
      return Failure(ApplyWithStack(r.error()));
    }
  }
  return stats;
}

}  // namespace vivodareze::quorvex::collection_internal
