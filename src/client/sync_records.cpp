/*
 * Implements the logic on the REST records: status queries, validation of a synchronization
 * request, the compatibility verdict, and the checksum tree. The tree is filled by the Add methods
 * and by Merge, which goes through them, so lists only grow and entries appear on demand. The
 * getters never create entries; they treat a missing path as an empty list, and the comparisons
 * treat an empty list as agreement.
 */
#include "client/sync_records.h"

#include <algorithm>

#include "client/status_error.h"

namespace vivodareze::client {

// ---- SyncInfo -------------------------------------------------------------

bool SyncInfo::IsInactive() const {
  // ShardsCount decides, not the Shards list, which may be left out of a record. The status is
  // normalised first, so spellings that normalise to inactive count too.
  return Outgoing.empty() && ShardsCount <= 0 && Status.Normalize().value == SyncStatusInactive.value;
}

std::pair<SyncStatus, bool> SyncInfo::GetOutgoingStatus(std::string_view target_id) const {
  for (const OutgoingSyncInfo& o : Outgoing) {
    // The flag tells a found entry from a missing one; the status alone cannot, since it may be
    // empty in both cases.
    if (o.ID == target_id) return {o.Status.Normalize(), true};
  }
  return {SyncStatus(), false};
}

// ---- SynchronizationRequest -----------------------------------------------

bool SynchronizationRequest::IsSame(const SynchronizationRequest& other) const {
  // One shared endpoint is enough: {A, B} matches {B, C}, and {B, C} matches {C, D}, yet {A, B}
  // does not match {C, D}. The relation is therefore not transitive. Two requests without a source
  // do not match, because their intersection is empty.
  return !Source.Intersection(other.Source).IsEmpty() &&
         Authentication.Client.ClientCertificate == other.Authentication.Client.ClientCertificate &&
         Authentication.Client.ClientKey == other.Authentication.Client.ClientKey &&
         Authentication.CACertificate == other.Authentication.CACertificate;
}

Result<void> SynchronizationRequest::Validate() const {
  if (Source.IsEmpty()) return Failure(WithMessage(BadRequestError, "source missing"));
  if (auto r = Source.Validate(); !r) {
    // The inner failure is added as text, not as the cause. BadRequestError stays innermost, so
    // the status predicates still find 400.
    return Failure(WithMessage(BadRequestError, "Invalid source: " + r.error().Text()));
  }
  if (Authentication.Client.ClientCertificate.empty()) {
    return Failure(WithMessage(BadRequestError, "clientCertificate missing"));
  }
  if (Authentication.Client.ClientKey.empty()) return Failure(WithMessage(BadRequestError, "clientKey missing"));
  if (Authentication.CACertificate.empty()) return Failure(WithMessage(BadRequestError, "caCertificate missing"));
  return Ok();
}

std::string SynchronizationRequest::String() const { return MaskedJSON(*this); }

// ---- SyncCompatibility ----------------------------------------------------

Error SyncCompatibility::ConvertToError(bool force) const {
  // Clearing happens on a copy, so the record keeps its warnings. With one warning "w" and no
  // errors, force gives no error; without force the text is {"warnings":["w"]}.
  SyncCompatibility remaining = *this;
  if (force) remaining.Warnings.clear();
  if (remaining.Errors.empty() && remaining.Warnings.empty()) return Error();
  auto text = MarshalJSON(remaining);
  // A failed encoding is returned as the error itself, so an incompatible result never turns into
  // the null error.
  if (!text) return text.error();
  // This is a plain error without a status code; IsStatusError gives {0, false} for it.
  return New(*text);
}

// ---- Checksums ------------------------------------------------------------

namespace {

// Applies change to a copy of the collection entry (made when missing) and
// stores the copy back, making the database entry when needed.
template <class Change>
void ChangeCollection(ChecksumSynchronizationResponse& r, const std::string& database, const std::string& collection,
                      Change change) {
  // operator[] makes the database entry, so callers return early on empty input before they get
  // here.
  DatabaseChecksum& db = r.Databases[database];
  CollectionChecksum entry;
  if (auto it = db.Collections.find(collection); it != db.Collections.end()) entry = it->second;
  change(entry);
  db.Collections[collection] = std::move(entry);
}

// The counterpart of ChangeCollection for views, with the same copy, change and store back. A
// change that throws leaves the stored view as it was.
template <class Change>
void ChangeView(ChecksumSynchronizationResponse& r, const std::string& database, const std::string& view,
                Change change) {
  DatabaseChecksum& db = r.Databases[database];
  ViewChecksum entry;
  if (auto it = db.Views.find(view); it != db.Views.end()) entry = it->second;
  change(entry);
  db.Views[view] = std::move(entry);
}

// Returns the verdict with a copy of the list. An empty list and a list of one are both "same":
// {"a"} gives true, {"a", "a", "b"} gives false.
std::pair<bool, std::vector<std::string>> AllSame(const std::vector<std::string>& list) {
  if (list.empty()) return {true, {}};
  const bool same = std::all_of(list.begin(), list.end(), [&](const std::string& s) { return s == list.front(); });
  return {same, list};
}

}  // namespace

void ChecksumSynchronizationResponse::AddShardsChecksums(const std::string& database, const std::string& collection,
                                                         int shard_index, const std::vector<ShardChecksum>& checksums) {
  // Without this return an empty list would still create the database, collection and shard
  // entries, and the tree would no longer equal one that was never touched.
  if (checksums.empty()) return;
  ChangeCollection(*this, database, collection, [&](CollectionChecksum& c) {
    // operator[] starts an empty list for a shard index seen for the first time; later calls
    // append behind it.
    auto& list = c.Shards[shard_index];
    list.insert(list.end(), checksums.begin(), checksums.end());
  });
}

void ChecksumSynchronizationResponse::AddIndexesChecksums(const std::string& database, const std::string& collection,
                                                          const std::vector<std::string>& checksums) {
  if (checksums.empty()) return;
  ChangeCollection(*this, database, collection, [&](CollectionChecksum& c) {
    c.Indexes.insert(c.Indexes.end(), checksums.begin(), checksums.end());
  });
}

void ChecksumSynchronizationResponse::AddViewChecksums(const std::string& database, const std::string& view,
                                                       const std::vector<std::string>& checksums) {
  if (checksums.empty()) return;
  ChangeView(*this, database, view, [&](ViewChecksum& v) {
    v.Checksums.insert(v.Checksums.end(), checksums.begin(), checksums.end());
  });
}

void ChecksumSynchronizationResponse::Merge(const ChecksumSynchronizationResponse& other) {
  // The Add methods store entries back into the maps that the loops below walk, so merging a
  // record into itself reads from a snapshot. Each list is then doubled: {a} becomes {a, a}.
  if (&other == this) {
    const ChecksumSynchronizationResponse copy = other;
    Merge(copy);
    return;
  }
  // Only non-empty lists are carried over. A database in other that holds no checksums does not
  // appear in the result.
  for (const auto& [database, db] : other.Databases) {
    for (const auto& [view, v] : db.Views) AddViewChecksums(database, view, v.Checksums);
    for (const auto& [collection, c] : db.Collections) {
      AddIndexesChecksums(database, collection, c.Indexes);
      for (const auto& [shard, list] : c.Shards) AddShardsChecksums(database, collection, shard, list);
    }
  }
}

std::vector<ShardChecksum> ChecksumSynchronizationResponse::GetChecksums(const std::string& database,
                                                                         const std::string& collection,
                                                                         int shard_index) const {
  // Uses find at each level because operator[] would insert, which a const method cannot do.
  auto db = Databases.find(database);
  if (db == Databases.end()) return {};
  auto c = db->second.Collections.find(collection);
  if (c == db->second.Collections.end()) return {};
  auto s = c->second.Shards.find(shard_index);
  if (s == c->second.Shards.end()) return {};
  return s->second;
}

std::pair<bool, std::vector<std::string>> ChecksumSynchronizationResponse::GetIndexesChecksum(
    const std::string& database, const std::string& collection) const {
  auto db = Databases.find(database);
  if (db == Databases.end()) return {true, {}};
  auto c = db->second.Collections.find(collection);
  if (c == db->second.Collections.end()) return {true, {}};
  return AllSame(c->second.Indexes);
}

std::pair<bool, std::vector<std::string>> ChecksumSynchronizationResponse::GetViewChecksum(
    const std::string& database, const std::string& view) const {
  auto db = Databases.find(database);
  if (db == Databases.end()) return {true, {}};
  auto v = db->second.Views.find(view);
  if (v == db->second.Views.end()) return {true, {}};
  return AllSame(v->second.Checksums);
}

bool ChecksumSynchronizationResponse::AreShardsTheSame(const std::string& database, const std::string& collection,
                                                       int shard_index) const {
  const std::vector<ShardChecksum> list = GetChecksums(database, collection, shard_index);
  // front() is evaluated only inside the predicate, which does not run for an empty list; such a
  // shard gives true.
  return std::all_of(list.begin(), list.end(),
                     [&](const ShardChecksum& c) { return c.Checksum == list.front().Checksum; });
}

// ---- Inventories ----------------------------------------------------------

int64_t DataCenterResponse::GetExcludedShardsCount() const {
  int64_t count = 0;
  for (const auto& [name, db] : Databases) {
    // Counts shards, not collections: two excluded collections with 3 and 5 shards add 8, and one
    // without shards adds 0.
    for (const auto& [collection, c] : db.ExcludedCollections) count += static_cast<int64_t>(c.Shards.size());
  }
  return count;
}

std::optional<DataCenterResponse> DataCentersResponse::ByID(std::string_view id) const {
  for (const DataCenterResponse& dc : DataCenters) {
    if (dc.ID == id) return dc;
  }
  return std::nullopt;
}

}  // namespace vivodareze::client
