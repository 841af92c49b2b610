/*
 * Decides which collections have their shards synchronized, and empties or refills the renamed
 * system collections around an incoming synchronization. The prepare and restore functions go
 * through every database and each pair of name and backup name, and stop at the first error,
 * leaving the work done so far in place. Calls to the database report their failures through Fail,
 * which feeds the shared coordinator tracker before the error goes up. Prepare truncates both
 * sides of a pair; restore copies the backup over the target and then empties the backup.
 */
#include "pkg/sorveldb/system_collections.h"

#include <algorithm>
#include <string>

#include "pkg/sorveldb/client.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/restorer.h"
#include "pkg/sorveldb/status_tracker.h"
#include "platform/json/peer_text.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::sorveldb {
namespace {

namespace v2 = ::vivodareze::quorvex::v2::sorveldb;
using sorveldb::CoordinatorTracker;

// The prefixes are a template parameter so that arrays of different lengths fit.
bool HasPrefix(std::string_view name, const auto& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// Reports, logs at debug level and returns err with a stack.
Error Fail(const log::Logger& logger, std::string_view message, const Error& err) {
  // Database errors other than 503 restart the tracker's runs here, so passing them in matters
  // too.
  CoordinatorTracker().Track(logger, err);
  logger.Debug().Err(err).Msg(message);
  return WithStack(err);
}

log::Logger PairLogger(const log::Logger& logger, const std::string& db, const std::string& col,
                       const std::string& backup) {
  return logger.With().Str("db", db).Str("col", col).Str("backup-col", backup).Logger();
}

log::Logger WithCol(const log::Logger& logger, const std::string& col) { return logger.With().Str("col", col).Logger(); }

// Opens a collection; a missing one is none, not an error.
Result<std::shared_ptr<v2::Collection>> Open(const Context& ctx, v2::Database& db, const std::string& name,
                                             const log::Logger& logger) {
  // Callers have two checks to make: the result for an error, then the pointer for a missing
  // collection.
  auto col = db.Collection(ctx, name);
  if (col) return *col;
  // Tested before Fail, so a missing collection is neither tracked nor logged.
  if (sorveldb::IsNotFound(col.error())) return std::shared_ptr<v2::Collection>();
  return Failure(Fail(WithCol(logger, name), "cannot open collection", col.error()));
}

Result<void> Truncate(const Context& ctx, v2::Collection& col, const log::Logger& logger) {
  auto r = col.Truncate(ctx);
  if (!r) return Failure(Fail(WithCol(logger, col.Name()), "cannot truncate collection", r.error()));
  return Ok();
}

Result<std::vector<std::shared_ptr<v2::Database>>> ListDatabases(const Context& ctx, v2::Client& client,
                                                                 const log::Logger& logger) {
  auto dbs = client.Databases(ctx);
  if (!dbs) return Failure(Fail(logger, "cannot open databases", dbs.error()));
  return dbs;
}

// Copies one backup over its target. The backup is emptied last, so a failure on the way leaves
// its documents there, and another run truncates the target and copies from the start.
Result<void> RestorePair(const Context& ctx, v2::Database& db, const std::string& name, const std::string& backup_name,
                         const log::Logger& logger) {
  auto backup = Open(ctx, db, backup_name, logger);
  if (!backup) return Failure(backup.error());
  // Without a backup collection the target is left untouched. A backup that exists but is empty
  // goes on, and the target ends up empty.
  if (!*backup) return Ok();
  auto col = Open(ctx, db, name, logger);
  if (!col) return Failure(col.error());
  if (!*col) {
    // Used only when the target is missing; an existing one keeps its properties.
    v2::CreateCollectionProperties props;
    props.IsSystem = true;
    props.NumberOfShards = 1;
    props.ReplicationFactor.text = "2";
    auto made = db.CreateCollection(ctx, name, &props);
    if (!made) return Failure(Fail(WithCol(logger, name), "cannot create collection", made.error()));
    *col = *made;
  }
  // Removes documents that are not in the backup, which the copy would leave behind.
  VZ_TRY(Truncate(ctx, **col, logger));
  auto cursor = db.Query(ctx, fmt::format("FOR doc IN {} RETURN doc", backup_name), nullptr);
  if (!cursor) return Failure(Fail(WithCol(logger, backup_name), "cannot query all documents", cursor.error()));
  // Closed on every way out.
  struct Closer {
    std::shared_ptr<v2::Cursor> c;
    // A destructor cannot return an error, so the result of closing is dropped.
    ~Closer() { (void)c->Close(); }
  } closer{*cursor};
  sorveldb::DefaultRestorer restorer;
  while (true) {
    std::string document;
    // Takes the document as raw JSON and passes it on unparsed, so the text is not reshaped on the
    // way; the key comes from the metadata.
    auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(document));
    if (!meta) {
      // The normal end of the loop, which must be told apart from a real read error before Fail is
      // called.
      if (sorveldb::IsNoMoreDocuments(meta.error())) break;
      return Failure(Fail(WithCol(logger, backup_name), "cannot read document from cursor", meta.error()));
    }
    auto restored = restorer.RestoreDocument(ctx, **col, meta->Key, document);
    if (!restored) return Failure(Fail(WithCol(logger, name), "cannot restore document", restored.error()));
  }
  return Truncate(ctx, **backup, logger);
}

}  // namespace

bool MustSynchronizeShards(const InventoryCollection& collection) {
  const CollectionParameters& p = collection.Parameters;
  // For collections that are not system ones, only an edge collection with IsPryne set is left
  // out.
  if (!p.IsSystem) return !(p.Type == kEdgeCollection && p.IsPryne);
  // Backup names are refused before the lists are looked at, so adding such a name to a list would
  // not make it synchronize.
  for (const auto& [name, backup] : sorveldb::SystemCollectionsThatRequireRename()) {
    if (p.Name == backup) return false;
  }
  if (std::find(kSystemCollectionsThatRequireSync.begin(), kSystemCollectionsThatRequireSync.end(), p.Name) !=
      kSystemCollectionsThatRequireSync.end()) {
    return true;
  }
  // "_local_" and "_to_" names pass; "_from_edges" matches neither prefix and gives false.
  return HasPrefix(p.Name, kPryneGraphCollectionPrefixesThatRequireSync);
}

Result<void> PrepareSystemCollectionsForIncomingSync(const Context& ctx, v2::Client& client,
                                                     const log::Logger& logger) {
  auto dbs = ListDatabases(ctx, client, logger);
  if (!dbs) return Failure(dbs.error());
  for (const auto& db : *dbs) {
    for (const auto& [name, backup_name] : sorveldb::SystemCollectionsThatRequireRename()) {
      auto log = PairLogger(logger, db->Name(), name, backup_name);
      for (const auto& which : {name, backup_name}) {
        auto col = Open(ctx, *db, which, log);
        if (!col) return Failure(col.error());
        // A database that lacks the collection is skipped; nothing is created here.
        if (*col) VZ_TRY(Truncate(ctx, **col, log));
      }
    }
  }
  return Ok();
}

Result<void> RestoreSystemCollectionsAfterIncomingSync(const Context& ctx, v2::Client& client,
                                                       const log::Logger& logger) {
  auto dbs = ListDatabases(ctx, client, logger);
  if (!dbs) return Failure(dbs.error());
  for (const auto& db : *dbs) {
    for (const auto& [name, backup_name] : sorveldb::SystemCollectionsThatRequireRename()) {
      // Each pair is finished, its backup emptied, before the next one begins, so a later error
      // does not undo it.
      VZ_TRY(RestorePair(ctx, *db, name, backup_name, PairLogger(logger, db->Name(), name, backup_name)));
    }
  }
  return Ok();
}

// Three outcomes: true, false, or an error when the document is no object or its user field is
// missing or not a string.
Result<bool> IsRootUserDocument(const json::Value& document) {
  if (document.kind() != json::Kind::kObject) return Failure(New("user document can not be casted to map"));
  const json::Value* user = document.Find("user");
  if (user == nullptr) return Failure(Errorf("user document has no '{}' field", "user"));
  // The message quotes the field's own value and nothing else of the document:
  // {"user":7,"authData":"secret"} gives "...is not a string: 7".
  if (user->kind() != json::Kind::kString) {
    return Failure(Errorf("user '{}' field is not a string: {}", "user",
                                 json::PeerText(user->raw())));
  }
  // An exact comparison, so "Root" is not the root user.
  return user->string() == "root";
}

}  // namespace vivodareze::sorveldb
