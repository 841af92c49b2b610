// The index calls of the collection handle.
#include <utility>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/collection_handle.h"
#include "quorvex/index.h"
#include "quorvex/path.h"
#include "quorvex/query_records.h"

namespace vivodareze::quorvex {
namespace {

struct IndexListResponse {
  // Kept as raw text because one list can mix kinds that need different records; NewIndexFromMap
  // picks the record for each entry.
  std::vector<record::RawJSON> Indexes;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = IndexListResponse;
    return record::Table(record::MakeField("indexes", &R::Indexes, record::kOmitEmpty),
                         record::MakeField("", &R::Error, record::kInline));
  }
};

// The fields copied from options shared by the hash, skiplist and persistent
// kinds.
template <class Options>
void CopyUniqueSparse(const Options& o, IndexData& d) {
  // Assigning a plain bool makes the optional present, so false is sent too. Without options these
  // members stay absent and are left out of the request.
  d.InBackground = o.InBackground;
  d.Name = o.Name;
  d.Unique = o.Unique;
  d.Sparse = o.Sparse;
  d.Estimates = o.Estimates;
  // The option is the negation of the wire member. When it is not set, "deduplicate" is omitted
  // rather than sent as true.
  if (o.NoDeduplicate) d.Deduplicate = false;
}

}  // namespace

namespace collection_internal {

namespace {

// Creating and listing use this database-wide path and name the collection in the query; Index and
// IndexExists go through RelPath instead.
std::string DatabaseIndexPath(const Database& db) { return JoinPath({"_db", url::PathEscape(db.Name()), "_api", "index"}); }

// The typed calls wrap the shared step's error once more.
Result<std::pair<IndexPtr, bool>> Wrapped(Result<std::pair<IndexPtr, bool>> r) {
  if (!r) return Failure(ApplyWithStack(r.error()));
  return r;
}

}  // namespace

// Posts one index description and decodes the reply into the caller's record, which must outlive
// the call. The status is returned because it is the only thing here that tells a new index (201)
// from one that already existed (200).
Result<int> CollectionHandle::EnsureIndex(const Context& ctx, const Body& body, const Target& answer) {
  auto req = conn_->NewRequest("POST", DatabaseIndexPath(*db_));
  if (!req) return Failure(ApplyWithStack(req.error()));
  (*req)->SetQuery("collection", name_);
  if (auto r = (*req)->SetBody(body); !r) return Failure(ApplyWithStack(r.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({200, 201}); !r) return Failure(ApplyWithStack(r.error()));
  int status = (*resp)->StatusCode();
  if (auto r = (*resp)->ParseBody("", answer); !r) return Failure(ApplyWithStack(r.error()));
  return status;
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsurePlainIndex(const Context& ctx, IndexData data) {
  // The reply gets its own record, so the handle describes what the server answered, including the
  // id that the ensure calls do not set in their request.
  IndexData answer;
  auto status = EnsureIndex(ctx, BodyOf(std::move(data)), TargetOf(&answer));
  if (!status) return Failure(status.error());
  // lock() gives null when no shared pointer owns this collection handle. NewIndex then reports an
  // error instead of dereferencing it, though the request has already been sent by that time.
  auto idx = NewIndex(weak_from_this().lock(), answer);
  if (!idx) return Failure(ApplyWithStack(idx.error()));
  // The flag is true only for 201, when this call created the index.
  return std::pair{std::move(*idx), *status == 201};
}

Result<IndexPtr> CollectionHandle::Index(const Context& ctx, std::string_view name) {
  // The kind is unknown until the reply arrives, so it is read into a generic map, written back as
  // JSON and handed to NewIndexFromMap to choose the record.
  GenericMap answer;
  auto r =
      Call(ctx, "GET", JoinPath({RelPath("index"), url::PathEscape(name)}), {}, nullptr, false, {200}, TargetOf(&answer));
  if (!r) return Failure(r.error());
  auto text = BodyOf(std::move(answer)).JSON();
  if (!text) return Failure(ApplyWithStack(text.error()));
  return NewIndexFromMap(*text, weak_from_this().lock());
}

Result<bool> CollectionHandle::IndexExists(const Context& ctx, std::string_view name) {
  // No record is given for the reply, since only the outcome matters.
  auto r = Call(ctx, "GET", JoinPath({RelPath("index"), url::PathEscape(name)}), {}, nullptr, false, {200}, Target());
  if (r) return true;
  // Only a not-found error means false. Other failures, such as a refused request, stay errors, so
  // callers never mistake them for absence.
  if (IsNotFound(r.error())) return false;
  return Failure(r.error());
}

Result<std::vector<IndexPtr>> CollectionHandle::Indexes(const Context& ctx) {
  IndexListResponse answer;
  auto r = Call(ctx, "GET", DatabaseIndexPath(*db_), {{"collection", name_}}, nullptr, false, {200}, TargetOf(&answer));
  if (!r) return Failure(r.error());
  std::vector<IndexPtr> list;
  list.reserve(answer.Indexes.size());
  // Locked once, so all handles in the list share the same collection pointer.
  CollectionPtr self = weak_from_this().lock();
  for (const record::RawJSON& raw : answer.Indexes) {
    auto idx = NewIndexFromMap(raw.text, self);
    // One description that cannot be read fails the whole call. If the second of three has an
    // unknown type, the caller gets the error and not a list of one or two.
    if (!idx) return Failure(idx.error());
    list.push_back(std::move(*idx));
  }
  return list;
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureFullTextIndex(const Context& ctx,
                                                                        const std::vector<std::string>& fields,
                                                                        const EnsureFullTextIndexOptions* options) {
  IndexData d;
  d.Type = FullTextIndex.value;
  d.FieldList = fields;
  // Without options, only the type, the fields and the members that are always written go into the
  // request.
  if (options != nullptr) {
    d.InBackground = options->InBackground;
    d.Name = options->Name;
    // A length of 0 is omitted from the JSON, so it reads as not specified.
    d.MinLength = options->MinLength;
    d.Estimates = options->Estimates;
  }
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureGeoIndex(const Context& ctx,
                                                                   const std::vector<std::string>& fields,
                                                                   const EnsureGeoIndexOptions* options) {
  IndexData d;
  d.Type = GeoIndex.value;
  d.FieldList = fields;
  if (options != nullptr) {
    d.InBackground = options->InBackground;
    d.Name = options->Name;
    // With options given, "geoJson" is sent even when false, whereas "legacyPolygons" below is
    // sent only when true.
    d.GeoJSON = options->GeoJSON;
    d.Estimates = options->Estimates;
    if (options->LegacyPolygons) d.LegacyPolygons = true;
  }
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureHashIndex(const Context& ctx,
                                                                    const std::vector<std::string>& fields,
                                                                    const EnsureHashIndexOptions* options) {
  IndexData d;
  d.Type = HashIndex.value;
  d.FieldList = fields;
  if (options != nullptr) CopyUniqueSparse(*options, d);
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsurePersistentIndex(const Context& ctx,
                                                                          const std::vector<std::string>& fields,
                                                                          const EnsurePersistentIndexOptions* options) {
  IndexData d;
  d.Type = PersistentIndex.value;
  d.FieldList = fields;
  if (options != nullptr) {
    CopyUniqueSparse(*options, d);
    // Set only when true: a false option leaves "cacheEnabled" out, unlike the flags copied by
    // CopyUniqueSparse.
    if (options->CacheEnabled) d.CacheEnabled = true;
    d.StoredValues = options->StoredValues;
  }
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureSkipListIndex(const Context& ctx,
                                                                        const std::vector<std::string>& fields,
                                                                        const EnsureSkipListIndexOptions* options) {
  IndexData d;
  d.Type = SkipListIndex.value;
  d.FieldList = fields;
  // Apart from the type, the request is built exactly as for a hash index.
  if (options != nullptr) CopyUniqueSparse(*options, d);
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureTTLIndex(const Context& ctx, std::string_view field,
                                                                   int64_t expire_after,
                                                                   const EnsureTTLIndexOptions* options) {
  IndexData d;
  d.Type = TTLIndex.value;
  d.FieldList = {std::string(field)};
  // Written even when 0, because "expireAfter" is not an omit-empty member. A value of 3600 lets
  // documents expire an hour after the time in the field.
  d.ExpireAfter = expire_after;
  if (options != nullptr) {
    d.InBackground = options->InBackground;
    d.Name = options->Name;
    d.Estimates = options->Estimates;
  }
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureZKDIndex(const Context& ctx,
                                                                   const std::vector<std::string>& fields,
                                                                   const EnsureZKDIndexOptions* options) {
  IndexData d;
  d.Type = ZKDIndex.value;
  d.FieldList = fields;
  // Set outside the options block, so it is sent with null options too.
  d.FieldValueTypes = "double";
  if (options != nullptr) {
    d.InBackground = options->InBackground;
    d.Name = options->Name;
    d.Unique = options->Unique;
  }
  return Wrapped(EnsurePlainIndex(ctx, std::move(d)));
}

Result<std::pair<IndexPtr, bool>> CollectionHandle::EnsureInvertedIndex(const Context& ctx,
                                                                        const InvertedIndexOptions* options) {
  // The definition does not fit into IndexData, so this call bypasses EnsurePlainIndex and repeats
  // its steps with the inverted record for both request and reply. Null options send a default
  // definition.
  InvertedIndexData body;
  if (options != nullptr) body.Options = *options;
  // The type lives beside the options, not in them, so the caller's definition cannot change the
  // kind that is requested.
  body.Type = InvertedIndex.value;
  InvertedIndexData answer;
  auto status = EnsureIndex(ctx, BodyOf(std::move(body)), TargetOf(&answer));
  if (!status) return Failure(status.error());
  auto idx = NewInvertedIndex(weak_from_this().lock(), answer);
  if (!idx) return Failure(ApplyWithStack(idx.error()));
  return std::pair{std::move(*idx), *status == 201};
}

}  // namespace collection_internal
}  // namespace vivodareze::quorvex
