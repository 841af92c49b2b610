/*
 * Applies changes to an analyzers collection by creating and removing analyzers, and never writes
 * or deletes a document in the collection itself. Stored documents are read only to turn a key
 * into an analyzer name. Restoring leans on removal when the database refuses a definition, and
 * the bulk methods loop over the single ones. Whatever is already gone counts as removed, so the
 * same removal can be applied twice.
 */
#include "tasks/shard/restorer_analyzers.h"

#include "pkg/sorveldb/errors.h"
#include "platform/json/value.h"
#include "quorvex/v2/sorveldb/analyzer.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;
namespace conn = ::vivodareze::quorvex::v2::connection;

namespace {

// The "name" of a stored analyzer document; "" when it has none.
Result<std::string> StoredName(const std::string& text) {
  auto value = json::Parse(text);
  if (!value) return Failure(Wrap(value.error(), "stored analyzer document is not valid JSON"));
  const json::Value* name = value->Find("name");
  // A name that is no string, as in {"name":7}, counts as absent, while text that does not parse
  // is an error. Callers rely on that difference: the first ends a removal quietly, the second
  // fails it.
  if (name == nullptr || name->kind() != json::Kind::kString) return std::string();
  return std::string(name->string());
}

}  // namespace

Result<void> AnalyzerRestorer::RestoreDocument(const Context& ctx, sdb::TargetCollection& collection,
                                               const std::string& key, const std::string& document) {
  auto db = client_->ClientV2()->Database(ctx, collection.Database()->Name());
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  auto ensured = client_->EnsureAnalyzer(ctx, **db, document);
  // Only a refused request leads to the removal; other errors go straight to the return below. If
  // nothing is stored under the key, the removal succeeds without removing anything, and the
  // second attempt's refusal is what the caller gets.
  if (!ensured && sdb::IsInvalidRequest(ensured.error())) {
    if (auto removed = RemoveDocument(ctx, collection, key); !removed) {
      return Failure(Wrap(removed.error(), "RemoveDocument failed"));
    }
    ensured = client_->EnsureAnalyzer(ctx, **db, document);
  }
  if (!ensured) return Failure(Wrap(ensured.error(), "EnsureAnalyzer failed"));
  return Ok();
}

Result<void> AnalyzerRestorer::RestoreDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                                const std::vector<std::string>& keys,
                                                const std::vector<std::string_view>& documents) {
  if (keys.size() != documents.size()) return Failure(Errorf("mismatching docIDs and docs count"));
  // Documents are applied one by one in the order given, so a failure midway leaves the earlier
  // analyzers in place.
  for (size_t i = 0; i < keys.size(); i++) VZ_TRY(RestoreDocument(ctx, collection, keys[i], std::string(documents[i])));
  return Ok();
}

Result<void> AnalyzerRestorer::RemoveDocument(const Context& ctx, sdb::TargetCollection& collection,
                                              const std::string& key) {
  std::string text;
  auto read = collection.ReadDocument(ctx, key, conn::IntoRawJSON(text));
  if (!read && sdb::IsNotFound(read.error())) return Ok();
  if (!read) return Failure(Wrap(read.error(), "ReadDocument failed"));
  auto name = StoredName(text);
  if (!name) return Failure(Wrap(name.error(), "ReadDocument failed"));
  if (name->empty()) return Ok();  // no analyzer has an empty name
  auto db = client_->ClientV2()->Database(ctx, collection.Database()->Name());
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  auto analyzer = (*db)->Analyzer(ctx, *name);
  if (!analyzer && sdb::IsNotFound(analyzer.error())) return Ok();
  if (!analyzer) return Failure(Wrap(analyzer.error(), "Analyzer failed"));
  auto removed = (*analyzer)->Remove(ctx, true);
  // The analyzer may vanish between the lookup above and this call, and that still reaches the
  // wanted state.
  if (!removed && !sdb::IsNotFound(removed.error())) return Failure(Wrap(removed.error(), "Remove failed"));
  return Ok();
}

Result<void> AnalyzerRestorer::RemoveDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                               const std::vector<std::string>& keys) {
  for (const auto& key : keys) VZ_TRY(RemoveDocument(ctx, collection, key));
  return Ok();
}

Result<void> AnalyzerRestorer::Truncate(const Context& ctx, sdb::TargetCollection& collection) {
  auto db = client_->ClientV2()->Database(ctx, collection.Database()->Name());
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  auto reader = (*db)->Analyzers(ctx);
  if (!reader) return Failure(Wrap(reader.error(), "Analyzers failed"));
  // The trailing "::" keeps the match exact: for database "d1" the prefix is "d1::", which
  // "d10::words" does not start with.
  const std::string own = (*db)->Name() + "::";
  while (true) {
    auto analyzer = (*reader)->Read();
    // Running out of entries is the loop's only successful end. A failure before that leaves some
    // analyzers removed, and a repeated call lists and removes the rest.
    if (!analyzer && sdb::IsNoMoreDocuments(analyzer.error())) return Ok();
    if (!analyzer) return Failure(analyzer.error());
    // The listing holds the built-in analyzers too, which cannot be removed;
    // only the database's own ("<db>::<name>") are its collection's content.
    if (!(*analyzer)->UniqueName().starts_with(own)) continue;
    auto removed = (*analyzer)->Remove(ctx, true);
    if (!removed && !sdb::IsNotFound(removed.error())) {
      return Failure(Wrap(removed.error(), "Remove analyzer failed"));
    }
  }
}

}  // namespace vivodareze::tasks::shard
