/*
 * Computes checksums that come out equal on two data centers when the data is equal, by fixing
 * everything that could vary: the order of documents, of attributes and of indexes, and the
 * attributes that are local to one side. A shard request either goes to the shard's leader DB
 * server or, for two system collections, streams the whole collection through a query, a chain of
 * adjusters and canonical JSON into one digest. Index definitions take a similar path without
 * adjusters. The service changes none of its own fields, and the first failing step ends the
 * calculation with a wrapped error.
 */
#include "services/syncmaster/checksum.h"

#include <openssl/evp.h>

#include <algorithm>

#include "pkg/sorveldb/replication.h"
#include "pkg/sorveldb/system_collections.h"
#include "platform/digest/digest.h"
#include "platform/json/canonical.h"
#include "platform/json/writer.h"
#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/index.h"
#include "services/syncmaster/sync_service.h"

namespace vivodareze::services::syncmaster {
namespace {

namespace v2 = ::vivodareze::quorvex::v2::sorveldb;

// One SHA-256 digest fed piece by piece.
class Digest {
 public:
  // A constructor cannot return a Result, so a failed set-up only leaves ok_ false, and Write and
  // Short then report it.
  Digest() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  // The object owns the raw context; a copy would free it a second time.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  Result<void> Write(std::string_view text) {
    if (!ok_ || EVP_DigestUpdate(ctx_, text.data(), text.size()) != 1) return Failure(New("Write sha256 failed"));
    return Ok();
  }
  // The first 20 lower-case hex characters.
  Result<std::string> Short() {
    // Ends the digest: OpenSSL allows no further update after the final call, so Short comes once,
    // after the last Write. Of the 32 bytes of SHA-256 the first 10 are kept, which gives 20 hex
    // characters.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, md, &n) != 1) return Failure(New("sha256 failed"));
    return digest::Hex(std::string_view(reinterpret_cast<const char*>(md), std::min(n, 10u)));
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// The document as compact JSON with its members, and theirs, in byte order.
Result<std::string> CanonicalDocument(const ChecksumDocument& document) {
  // The map already iterates in byte order of the names, so only nested values need CanonicalJSON
  // to order them. Attributes b=1 and a=2 give {"a":2,"b":1}. Names go through the writer to be
  // quoted and escaped.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : document) {
    json::Writer key;
    key.String(name);
    auto text = json::CanonicalJSON(value);
    if (!text) return Failure(text.error());
    if (!first) out += ',';
    first = false;
    out += key.Take();
    out += ':';
    out += *text;
  }
  out += '}';
  return out;
}

}  // namespace

// Has no way to report an error: when the digest could not be set up, Write and Short both fail
// and the result is an empty text.
std::string ShortSHA256(std::string_view text) {
  Digest d;
  (void)d.Write(text);
  return d.Short().value_or("");
}

Result<bool> removeRevision(ChecksumDocument& document) {
  document.erase("_rev");
  return true;
}

Result<bool> removeAnalyzerRevision(ChecksumDocument& document) {
  document.erase("revision");
  return true;
}

// The order of the list would change the digest: ["position","frequency"] and
// ["frequency","position"] both become the latter. Duplicates stay. A missing list, or one with an
// item that is not a text, is left as it is and the document is still kept.
Result<bool> sortFeatures(ChecksumDocument& document) {
  auto it = document.find("features");
  if (it == document.end() || it->second.kind() != json::Kind::kArray) return true;
  std::vector<std::string> features;
  for (const auto& item : it->second.items()) {
    if (item.kind() != json::Kind::kString) return true;
    features.push_back(item.string());
  }
  std::sort(features.begin(), features.end());
  json::Writer w;
  w.BeginArray();
  for (const auto& f : features) w.String(f);
  w.EndArray();
  auto sorted = json::Parse(w.Take());
  if (!sorted) return Failure(sorted.error());
  it->second = std::move(*sorted);
  return true;
}

adjustDocumentFunc checkUserDocument(bool excludeRootUser) {
  // The flag is captured by value, so the adjuster can outlive this call. Without exclusion it
  // keeps every document and does not look at "user" at all.
  return [excludeRootUser](ChecksumDocument& document) -> Result<bool> {
    if (!excludeRootUser) return true;
    // Only the user's name is shown to the check: the document holds the
    // stored credentials.
    std::string user = "{}";
    if (auto it = document.find("user"); it != document.end()) user = R"({"user":)" + std::string(it->second.raw()) + "}";
    auto value = json::Parse(user);
    if (!value) return Failure(Wrap(value.error(), "IsRootUserDocument failed"));
    auto root = sorveldb::IsRootUserDocument(*value);
    if (!root) return Failure(Wrap(root.error(), "IsRootUserDocument failed"));
    // A true answer means the root user, and false is what tells the caller to drop the document.
    return !*root;
  };
}

Result<std::string> checksumService::GetChecksumShardSynchronization(const Context& ctx, const std::string& database,
                                                                     const std::string& collection,
                                                                     int64_t shardIndex) {
  // shardIndex plays no part for these two collections: every index gives the checksum of the
  // whole collection.
  if (collection == "_analyzers") {
    return CalculateCollectionChecksum(ctx, database, collection,
                                       {removeRevision, removeAnalyzerRevision, sortFeatures});
  }
  if (collection == "_users") {
    // The user check comes first, so a dropped document skips the remaining adjuster.
    return CalculateCollectionChecksum(ctx, database, collection,
                                       {checkUserDocument(excludeRootUser_), removeRevision});
  }
  return GetShardChecksum(ctx, database, collection, shardIndex);
}

Result<std::string> checksumService::GetShardChecksum(const Context& ctx, const std::string& database,
                                                      const std::string& collection, int64_t shardIndex) {
  // The checksum is asked of the shard's leader directly, in three steps: find the leader and the
  // shard's ID, get a client for that server, ask it for that ID.
  auto leader = dbservers_->GetShardMaster(ctx, database, collection, static_cast<int>(shardIndex));
  if (!leader) return Failure(Wrap(leader.error(), "GetShardMaster failed"));
  auto server = dbservers_->GetDBServerClient(ctx, leader->server.ID);
  if (!server) return Failure(Wrap(server.error(), "GetDBServerClient failed"));
  auto checksum = (*server)->Replication()->GetChecksum(ctx, database, leader->shardID);
  if (!checksum) return Failure(Wrap(checksum.error(), "GetChecksum failed"));
  return checksum->Checksum;
}

Result<std::string> checksumService::CalculateCollectionChecksum(const Context& ctx, const std::string& database,
                                                                 const std::string& collection,
                                                                 const std::vector<adjustDocumentFunc>& adjusters) {
  auto db = database_->ClientV2()->Database(ctx, database);
  if (!db) return Failure(Wrap(db.error(), "Database failed"));
  // The sort is essential, since the digest depends on the order in which documents are fed. The
  // collection parameter is written @@col in the query but bound under "@col", with one sign less.
  static constexpr const char* kQuery = "for d in @@col sort d._key return d";
  v2::QueryOptions options;
  json::Writer name;
  name.String(collection);
  options.BindVars["@col"] = record::RawJSON{name.Take()};
  auto cursor = (*db)->Query(ctx, kQuery, &options);
  if (!cursor) return Failure(Wrap(cursor.error(), fmt::format("Query failed: {}", kQuery)));
  // Closes the cursor on every way out, including the error returns inside the loop.
  Defer close([&] { (void)(*cursor)->CloseWithContext(ctx); });

  Digest digest;
  while ((*cursor)->HasMore()) {
    std::string text;
    if (auto meta = (*cursor)->ReadDocument(ctx, quorvex::v2::connection::IntoRawJSON(text)); !meta) {
      return Failure(Wrap(meta.error(), "ReadDocument failed"));
    }
    auto parsed = json::Parse(text);
    if (!parsed || parsed->kind() != json::Kind::kObject) {
      return Failure(Wrap(parsed ? New("not an object") : parsed.error(), "ReadDocument failed"));
    }
    ChecksumDocument document;
    // Moves the members into the sorted map the adjusters work on; if a name occurs twice, the
    // last value stays.
    for (const auto& m : parsed->members()) document[std::string(m.key)] = m.value;
    bool keep = true;
    for (const auto& adjust : adjusters) {
      auto kept = adjust(document);
      if (!kept) return Failure(Wrap(kept.error(), "Get checksum data failed"));
      // The first adjuster that answers false ends the chain, and the document adds nothing to the
      // digest.
      if (!(keep = *kept)) break;
    }
    if (!keep) continue;
    auto canonical = CanonicalDocument(document);
    if (!canonical) return Failure(Wrap(canonical.error(), "Marshal document failed"));
    // Documents are fed back to back without a separator; the braces of each object mark where it
    // ends. A collection without documents gives the digest of no input, so two empty ones compare
    // equal.
    if (auto w = digest.Write(*canonical); !w) return Failure(w.error());
  }
  return digest.Short();
}

Result<std::string> checksumService::GetChecksumIndexSynchronization(const Context& ctx, const std::string& database,
                                                                     const std::string& collection) {
  auto db = database_->ClientV2()->Database(ctx, database);
  if (!db) return Failure(Wrap(db.error(), "failed to get database"));
  auto col = (*db)->Collection(ctx, collection);
  if (!col) return Failure(Wrap(col.error(), "failed to get collection"));
  auto indexes = (*col)->Indexes(ctx);
  if (!indexes) return Failure(Wrap(indexes.error(), "failed to get indexes"));
  // A target reads the source's "_jobs" from its "_jobsbackup", whose index
  // IDs name the backup ("_jobsbackup/0"); they are hashed under the source's
  // name, or the same indexes would never give the same checksum.
  if (const std::string sourceName = SourceSideCollectionName(collection); sourceName != collection) {
    // The slash belongs to the prefix so that only the collection part of an ID is replaced:
    // "_jobsbackup/0" becomes "_jobs/0". An ID without the prefix stays as it is.
    const std::string prefix = collection + "/";
    for (auto& index : *indexes) {
      if (index.Shared.ID.starts_with(prefix)) index.Shared.ID = sourceName + "/" + index.Shared.ID.substr(prefix.size());
    }
  }
  // Sorted after the renaming, so that both sides order by the same IDs, whatever order the
  // database lists the indexes in.
  std::sort(indexes->begin(), indexes->end(),
            [](const v2::IndexResponse& a, const v2::IndexResponse& b) { return a.Shared.ID < b.Shared.ID; });
  Digest digest;
  for (const auto& index : *indexes) {
    auto text = v2::MarshalJSON(index);
    if (!text) return Failure(Wrap(text.error(), fmt::format("failed to marshal index {}", index.Name)));
    if (auto w = digest.Write(*text); !w) return Failure(w.error());
  }
  return digest.Short();
}

}  // namespace vivodareze::services::syncmaster
