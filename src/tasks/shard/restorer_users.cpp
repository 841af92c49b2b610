/*
 * Writes go through a filter and then the default restorer, and end with an authentication reload
 * through the client. The filter for a write parses the incoming document, while a removal carries
 * just a key, so its filter reads the stored document first. Both filters answer from the flag
 * alone when the root user is not excluded. Truncation lists the stored keys with a query and
 * hands them to the batch removal, so it passes the same filter.
 */
#include "tasks/shard/restorer_users.h"

#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/system_collections.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::tasks::shard {

namespace sdb = ::vivodareze::sorveldb;
namespace v2 = ::vivodareze::quorvex::v2::sorveldb;
namespace conn = ::vivodareze::quorvex::v2::connection;

namespace {

constexpr std::string_view kUsersIDPrefix = "_users/";

// A user document as the root-user test sees it; the text is never shown in
// an error, since it holds stored credentials.
Result<bool> IsRootUserText(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Failure(Errorf("user document is not valid JSON"));
  return sorveldb::IsRootUserDocument(*value);
}

}  // namespace

// With the flag off the text is not parsed here, so malformed JSON is reported by this check only
// while the root user is excluded.
Result<bool> UserRestorer::isExcluded(std::string_view document) const {
  if (!excludeRootUser_) return false;
  return IsRootUserText(document);
}

Result<bool> UserRestorer::needToSkipUserDocument(const Context& ctx, sdb::TargetCollection& collection,
                                                  const std::string& docID) {
  if (!excludeRootUser_) return false;
  std::string key = docID;
  // Turns a document ID into a bare key for the lookup: "_users/123" becomes "123", while "123"
  // and a lone "_users/" stay as they are. The caller's own string is untouched and goes to the
  // removal in its original form.
  if (key.size() > kUsersIDPrefix.size() && key.starts_with(kUsersIDPrefix)) key.erase(0, kUsersIDPrefix.size());
  std::string stored;
  auto read = collection.ReadDocument(ctx, key, conn::IntoRawJSON(stored));
  // Deliveries come at least once: a removal replayed after the document
  // went has nothing to skip.
  if (!read && sdb::IsNotFound(read.error())) return false;
  // Any other read error leaves it unknown whose document this is, so the caller must stop instead
  // of removing it.
  if (!read) return Failure(Wrapf(read.error(), "failed to ReadDocument by key {}", key));
  return IsRootUserText(stored);
}

Result<void> UserRestorer::RestoreDocument(const Context& ctx, sdb::TargetCollection& collection,
                                           const std::string& key, const std::string& document) {
  auto excluded = isExcluded(document);
  if (!excluded) return Failure(excluded.error());
  // Nothing was written, so this path returns without a reload.
  if (*excluded) return Ok();
  VZ_TRY(default_.RestoreDocument(ctx, collection, key, document));
  return client_->ReloadAuthentication(ctx);
}

Result<void> UserRestorer::RestoreDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string_view>& documents) {
  // The loop below runs over the documents and indexes the keys with the same position; 3
  // documents with 2 keys would read past the end at keys[2].
  if (keys.size() != documents.size()) {
    return Failure(Errorf("expected docs length to be equal docIDs length. got {} docIDs, {} docs", keys.size(),
                          documents.size()));
  }
  std::vector<std::string> keptKeys;
  // These views point into the caller's text, which must stay alive until the default restorer
  // returns.
  std::vector<std::string_view> keptDocs;
  for (size_t i = 0; i < documents.size(); i++) {
    auto excluded = isExcluded(documents[i]);
    // Filtering finishes before the first write, so one unparsable document fails the batch with
    // nothing written.
    if (!excluded) return Failure(excluded.error());
    if (*excluded) continue;
    keptKeys.push_back(keys[i]);
    keptDocs.push_back(documents[i]);
  }
  // A batch that is empty or wholly excluded skips the write but still reloads, unlike the
  // single-document call.
  if (!keptDocs.empty()) VZ_TRY(default_.RestoreDocuments(ctx, collection, keptKeys, keptDocs));
  return client_->ReloadAuthentication(ctx);
}

Result<void> UserRestorer::RemoveDocument(const Context& ctx, sdb::TargetCollection& collection,
                                          const std::string& key) {
  auto skip = needToSkipUserDocument(ctx, collection, key);
  if (!skip) return Failure(Wrapf(skip.error(), "needToSkipUserDocument failed for docID {}", key));
  if (*skip) return Ok();
  if (auto removed = default_.RemoveDocument(ctx, collection, key); !removed) {
    return Failure(Wrap(removed.error(), "default RemoveDocument failed"));
  }
  if (auto reloaded = client_->ReloadAuthentication(ctx); !reloaded) {
    return Failure(Wrap(reloaded.error(), "ReloadAuthentication failed"));
  }
  return Ok();
}

Result<void> UserRestorer::RemoveDocuments(const Context& ctx, sdb::TargetCollection& collection,
                                           const std::vector<std::string>& keys) {
  std::vector<std::string> remove;
  // Every key is checked before the first removal, at the cost of one read per key while the root
  // user is excluded.
  for (const auto& key : keys) {
    auto skip = needToSkipUserDocument(ctx, collection, key);
    if (!skip) return Failure(Wrapf(skip.error(), "needToSkipUserDocument failed for docID {}", key));
    if (!*skip) remove.push_back(key);
  }
  if (!remove.empty()) {
    if (auto removed = default_.RemoveDocuments(ctx, collection, remove); !removed) {
      return Failure(Wrap(removed.error(), "RemoveDocuments failed"));
    }
  }
  if (auto reloaded = client_->ReloadAuthentication(ctx); !reloaded) {
    return Failure(Wrap(reloaded.error(), "ReloadAuthentication failed"));
  }
  return Ok();
}

Result<void> UserRestorer::Truncate(const Context& ctx, sdb::TargetCollection& collection) {
  auto db = client_->ClientV2()->Database(ctx, collection.Database()->Name());
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  // The collection is named through a bind parameter, never pasted into the
  // query text.
  v2::QueryOptions options;
  json::Writer w;
  // The bind value is raw JSON, so the name is written as a JSON string, quotes included. The
  // query's @@col matches the map key "@col", one @ shorter.
  w.String(collection.Name());
  options.BindVars["@col"] = record::RawJSON{w.Take()};
  auto cursor = (*db)->Query(ctx, "FOR doc IN @@col RETURN doc", &options);
  if (!cursor) return Failure(Wrap(cursor.error(), "Failed to create Query"));
  std::vector<std::string> keys;
  while ((*cursor)->HasMore()) {
    // Only the key from the metadata is kept; the document body is read to move the cursor on.
    std::string ignored;
    auto meta = (*cursor)->ReadDocument(ctx, conn::IntoRawJSON(ignored));
    if (!meta) return Failure(Wrap(meta.error(), "ReadDocument failed"));
    keys.push_back(meta->Key);
  }
  (void)(*cursor)->CloseWithContext(ctx);
  // Removal starts once all keys are collected, so a failed read removes nothing. With no keys
  // this comes down to a reload.
  return RemoveDocuments(ctx, collection, keys);
}

}  // namespace vivodareze::tasks::shard
