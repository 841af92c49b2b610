/*
 * Writes and removes documents in a target collection so that repeating a step does no harm: an
 * existing key is overwritten and a missing key counts as removed. Single writes try to create
 * first and replace on a conflict, while bulk writes ask the server to overwrite. The bulk calls
 * read the per-document failures from the answer until the end marker and return the first one
 * that matters.
 */
#include "pkg/sorveldb/restorer.h"

#include "pkg/sorveldb/errors.h"

namespace vivodareze::sorveldb {

namespace conn = ::vivodareze::quorvex::v2::connection;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

Result<void> DefaultRestorer::RestoreDocument(const Context& ctx, TargetCollection& collection, const std::string& key,
                                              const std::string& document) {
  auto created = collection.CreateDocument(ctx, conn::BodyValue::RawJSON(document));
  if (created) return Ok();
  // Conflict and failed precondition are taken to mean that the key exists, and lead to the
  // replace below; other errors go back to the caller.
  if (!IsConflict(created.error()) && !IsPreconditionFailed(created.error())) return Failure(created.error());
  v2::CollectionDocumentReplaceOptions options;
  options.IgnoreRevs = true;
  options.IsRestore = true;
  auto replaced = collection.ReplaceDocumentWithOptions(ctx, key, conn::BodyValue::RawJSON(document), &options);
  if (!replaced) return Failure(replaced.error());
  return Ok();
}

Result<void> DefaultRestorer::RestoreDocuments(const Context& ctx, TargetCollection& collection,
                                               const std::vector<std::string>&,
                                               const std::vector<std::string_view>& documents) {
  std::string body = "[";
  // Two brackets plus one comma per document, at most one byte too many: documents of 10 and 20
  // bytes reserve 34 and use 33.
  size_t size = 2;
  for (const std::string_view d : documents) size += d.size() + 1;
  body.reserve(size);  // one block, not grown by doubling
  for (size_t i = 0; i < documents.size(); i++) {
    if (i) body += ',';
    body += documents[i];
  }
  body += "]";
  v2::CollectionDocumentCreateOptions options;
  options.Overwrite = true;
  options.IgnoreRevs = true;
  options.IsRestore = true;
  auto reader = collection.CreateDocumentsWithOptions(ctx, conn::BodyValue::RawJSON(std::move(body)), &options);
  if (!reader) return Failure(Wrap(reader.error(), "failed to write documents"));
  // Only a failure matters here: the written documents' records are not made.
  auto failed = (*reader)->NextError();
  if (IsNoMoreDocuments(failed.Err)) return Ok();
  // Stops at the first failure; documents the server accepted in the same call stay written.
  return Failure(Wrapf(failed.Err, "failed to write document {}", failed.Index));
}

Result<void> DefaultRestorer::RemoveDocument(const Context& ctx, TargetCollection& collection, const std::string& key) {
  auto r = collection.DeleteDocument(ctx, key);
  if (!r && !IsNotFound(r.error())) return Failure(r.error());
  return Ok();
}

Result<void> DefaultRestorer::RemoveDocuments(const Context& ctx, TargetCollection& collection,
                                              const std::vector<std::string>& keys) {
  auto reader = collection.DeleteDocuments(ctx, keys);
  if (!reader) return Failure(reader.error());
  while (true) {
    auto failed = (*reader)->NextError();
    if (IsNoMoreDocuments(failed.Err)) return Ok();
    // A missing key is passed over and the loop reads on, so a real failure after it is still
    // found.
    if (!IsNotFound(failed.Err)) return Failure(failed.Err);
  }
}

Result<void> DefaultRestorer::Truncate(const Context& ctx, TargetCollection& collection) {
  return collection.Truncate(ctx);
}

}  // namespace vivodareze::sorveldb
