// Indexes of a collection: list, look up by name, test, ensure (persistent,
// geo, time-to-live, zkd, inverted) and delete by name or id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/view.h"

namespace vivodareze::quorvex::v2::sorveldb {

// ReadIndexResponse goes by this type value: a description that carries it fills InvertedIndex,
// while one of type "persistent" fills RegularIndex.
inline constexpr std::string_view IndexTypeInverted = "inverted";

// Attributes that do not depend on the kind of index. IndexResponse inlines this record, so its
// members stand beside name and type in the JSON and not in an object of their own.
struct IndexSharedOptions {
  // The server's id, such as "c/12345". DeleteIndex looks an index up by name and then addresses
  // the DELETE by this id.
  std::string ID;
  // Optional, so that a member missing from the description stays distinct from an explicit false.
  std::optional<bool> Unique;
  std::optional<bool> Sparse;
  std::optional<bool> IsNewlyCreated;
  static constexpr auto Fields() {
    using R = IndexSharedOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("id", &R::ID, kOmitEmpty), record::MakeField("unique", &R::Unique, kOmitEmpty),
                         record::MakeField("sparse", &R::Sparse, kOmitEmpty),
                         record::MakeField("isNewlyCreated", &R::IsNewlyCreated, kOmitEmpty));
  }
};

// Options of the kinds other than inverted, gathered in one record; a member the description does
// not mention keeps its default. Since each field is marked kOmitEmpty, a record with nothing set
// is written as {}.
struct IndexOptions {
  // A data member cannot share its name with the static Fields() below, hence the different name
  // here; the JSON member is still "fields".
  std::vector<std::string> FieldList;  // "fields"
  std::optional<bool> Estimates;
  // A plain number, so 0 counts as empty and is left out when written: an estimate of zero and a
  // missing one look the same.
  double SelectivityEstimate = 0;
  std::optional<int64_t> MinLength;
  std::optional<bool> Deduplicate;
  // Optional, because 0 is a usable value and must stay apart from "not given".
  std::optional<int64_t> ExpireAfter;
  std::optional<bool> CacheEnabled;
  std::vector<std::string> StoredValues;
  std::optional<bool> GeoJSON;
  std::optional<bool> LegacyPolygons;
  static constexpr auto Fields() {
    using R = IndexOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("fields", &R::FieldList, kOmitEmpty),
                 MakeField("estimates", &R::Estimates, kOmitEmpty),
                 MakeField("selectivityEstimate", &R::SelectivityEstimate, kOmitEmpty),
                 MakeField("minLength", &R::MinLength, kOmitEmpty),
                 MakeField("deduplicate", &R::Deduplicate, kOmitEmpty),
                 MakeField("expireAfter", &R::ExpireAfter, kOmitEmpty),
                 MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("storedValues", &R::StoredValues, kOmitEmpty),
                 MakeField("geoJson", &R::GeoJSON, kOmitEmpty),
                 MakeField("legacyPolygons", &R::LegacyPolygons, kOmitEmpty));
  }
};

// One entry in the field list of an inverted index, used both when creating an index and when
// reading its description.
struct InvertedIndexField {
  std::string Name;
  std::string Analyzer;
  std::vector<std::string> Features;
  std::optional<bool> IncludeAllFields;
  std::optional<bool> SearchField;
  // A plain bool under kOmitEmpty: false is left out of the JSON, so an explicit false cannot be
  // sent. The optional flags around it can hold absent, true or false.
  bool TrackListPositions = false;
  std::optional<bool> Cache;
  // Nested fields, to any depth, kept as their JSON texts.
  std::vector<record::RawJSON> Nested;
  static constexpr auto Fields() {
    using R = InvertedIndexField;
    using record::kOmitEmpty;
    using record::MakeField;
    // The name lacks kOmitEmpty, so it is written even when empty; the other members disappear
    // when unset.
    return Table(MakeField("name", &R::Name),
                 MakeField("analyzer", &R::Analyzer, kOmitEmpty),
                 MakeField("features", &R::Features, kOmitEmpty),
                 MakeField("includeAllFields", &R::IncludeAllFields, kOmitEmpty),
                 MakeField("searchField", &R::SearchField, kOmitEmpty),
                 MakeField("trackListPositions", &R::TrackListPositions, kOmitEmpty),
                 MakeField("cache", &R::Cache, kOmitEmpty),
                 MakeField("nested", &R::Nested, kOmitEmpty));
  }
};

// One sort key. Neither member is omitted when empty, so a descending key is written out as
// "asc":false and does not rest on a default of the server.
struct PrimarySortEntry {
  std::string Field;
  bool Ascending = false;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("field", &PrimarySortEntry::Field),
                         record::MakeField("asc", &PrimarySortEntry::Ascending));
  }
};

struct PrimarySort {
  std::vector<PrimarySortEntry> FieldList;  // "fields"
  std::string Compression;
  std::optional<bool> Cache;
  static constexpr auto Fields() {
    using record::kOmitEmpty;
    return record::Table(record::MakeField("fields", &PrimarySort::FieldList, kOmitEmpty),
                         record::MakeField("compression", &PrimarySort::Compression, kOmitEmpty),
                         record::MakeField("cache", &PrimarySort::Cache, kOmitEmpty));
  }
};

// Serves two directions: it is the input of EnsureInvertedIndex, and it holds the kind-specific
// options that ReadIndexResponse takes from a description.
struct InvertedIndexOptions {
  // Meant for creating. In a description that was read this stays empty:
  // {"name":"inv","type":"inverted",...} puts "inv" into IndexResponse::Name and leaves "" here.
  std::string Name;
  // Must hold at least one entry for EnsureInvertedIndex, which otherwise returns an error without
  // sending a request.
  std::vector<InvertedIndexField> FieldList;  // "fields"
  std::optional<bool> SearchField;
  std::optional<bool> Cache;
  std::vector<StoredValue> StoredValues;
  // The type is spelled with its full namespace because the member has the same name; the plain
  // name would mean two different things inside this struct, which C++ does not allow.
  std::optional<quorvex::v2::sorveldb::PrimarySort> PrimarySort;
  std::optional<bool> PrimaryKeyCache;
  std::string Analyzer;
  std::vector<std::string> Features;
  std::optional<bool> IncludeAllFields;
  // As in InvertedIndexField, false is the same as not given once the record is written.
  bool TrackListPositions = false;
  std::optional<int64_t> Parallelism;
  std::optional<int64_t> CleanupIntervalStep;
  std::optional<int64_t> CommitIntervalMsec;
  std::optional<int64_t> ConsolidationIntervalMsec;
  std::optional<SorvelSearchConsolidationPolicy> ConsolidationPolicy;
  // The JSON name has a small b, "writebufferIdle", as do the two below. The strings in Fields()
  // decide what is sent, so renaming a member here does not change the wire form.
  std::optional<int64_t> WriteBufferIdle;
  std::optional<int64_t> WriteBufferActive;
  std::optional<int64_t> WriteBufferSizeMax;
  std::vector<std::string> OptimizeTopK;
  static constexpr auto Fields() {
    using R = InvertedIndexOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("name", &R::Name, kOmitEmpty),
                 MakeField("fields", &R::FieldList, kOmitEmpty),
                 MakeField("searchField", &R::SearchField, kOmitEmpty),
                 MakeField("cache", &R::Cache, kOmitEmpty),
                 MakeField("storedValues", &R::StoredValues, kOmitEmpty),
                 MakeField("primarySort", &R::PrimarySort, kOmitEmpty),
                 MakeField("primaryKeyCache", &R::PrimaryKeyCache, kOmitEmpty),
                 MakeField("analyzer", &R::Analyzer, kOmitEmpty),
                 MakeField("features", &R::Features, kOmitEmpty),
                 MakeField("includeAllFields", &R::IncludeAllFields, kOmitEmpty),
                 MakeField("trackListPositions", &R::TrackListPositions, kOmitEmpty),
                 MakeField("parallelism", &R::Parallelism, kOmitEmpty),
                 MakeField("cleanupIntervalStep", &R::CleanupIntervalStep, kOmitEmpty),
                 MakeField("commitIntervalMsec", &R::CommitIntervalMsec, kOmitEmpty),
                 MakeField("consolidationIntervalMsec", &R::ConsolidationIntervalMsec, kOmitEmpty),
                 MakeField("consolidationPolicy", &R::ConsolidationPolicy, kOmitEmpty),
                 MakeField("writebufferIdle", &R::WriteBufferIdle, kOmitEmpty),
                 MakeField("writebufferActive", &R::WriteBufferActive, kOmitEmpty),
                 MakeField("writebufferSizeMax", &R::WriteBufferSizeMax, kOmitEmpty),
                 MakeField("optimizeTopK", &R::OptimizeTopK, kOmitEmpty));
  }
};

// One index: the regular options for every kind but "inverted", the inverted
// options for that one.
struct IndexResponse {
  std::string Name;
  // Tells which of the two option members to expect. It is written even when empty, whereas an
  // empty name is left out.
  std::string Type;
  IndexSharedOptions Shared;
  // Set for a regular kind even if the description has none of its options, so has_value() tells
  // the kind and not whether any option was given. Check it before dereferencing.
  std::optional<IndexOptions> RegularIndex;
  std::optional<InvertedIndexOptions> InvertedIndex;
  // The written form; a description is read with ReadIndexResponse, never
  // under "indexes" and "invertedIndexes".
  static constexpr auto Fields() {
    using R = IndexResponse;
    using record::MakeField;
    // The empty field name with kInline spreads the members of Shared at this level, between type
    // and indexes:
    // {"name":"p","type":"persistent","id":"c/2","unique":true,"indexes":{},"invertedIndexes":null}.
    // The last two lack kOmitEmpty, which is why the absent one shows up as null.
    return record::Table(MakeField("name", &R::Name, record::kOmitEmpty), MakeField("type", &R::Type),
                         MakeField("", &R::Shared, record::kInline), MakeField("indexes", &R::RegularIndex),
                         MakeField("invertedIndexes", &R::InvertedIndex));
  }
};

// The description as JSON: an absent kind's options are written as null.
Result<std::string> MarshalJSON(const IndexResponse& index);

// Reads a description: the kind-specific options from the same object's top level.
Result<IndexResponse> ReadIndexResponse(std::string_view json);

// Extra members for the body of EnsurePersistentIndex, next to type and fields. All are omitted
// when empty, so a default-constructed record adds nothing, just like a null pointer.
struct CreatePersistentIndexOptions {
  std::string Name;
  std::optional<bool> CacheEnabled;
  std::vector<std::string> StoredValues;
  std::optional<bool> Sparse, Unique, Deduplicate, Estimates;
  static constexpr auto Fields() {
    using R = CreatePersistentIndexOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("name", &R::Name, kOmitEmpty), MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
                 MakeField("storedValues", &R::StoredValues, kOmitEmpty), MakeField("sparse", &R::Sparse, kOmitEmpty),
                 MakeField("unique", &R::Unique, kOmitEmpty), MakeField("deduplicate", &R::Deduplicate, kOmitEmpty),
                 MakeField("estimates", &R::Estimates, kOmitEmpty));
  }
};
struct CreateGeoIndexOptions {
  std::string Name;
  std::optional<bool> GeoJSON, LegacyPolygons;
  static constexpr auto Fields() {
    using R = CreateGeoIndexOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("name", &R::Name, kOmitEmpty), record::MakeField("geoJson", &R::GeoJSON, kOmitEmpty),
                         record::MakeField("legacyPolygons", &R::LegacyPolygons, kOmitEmpty));
  }
};
// The expiry is not an option here but a parameter of EnsureTTLIndex, since it is sent in any
// case.
struct CreateTTLIndexOptions {
  std::string Name;
  static constexpr auto Fields() { return record::Table(record::MakeField("name", &CreateTTLIndexOptions::Name, record::kOmitEmpty)); }
};
struct CreateZKDIndexOptions {
  std::string Name;
  // Has no kOmitEmpty, so passing options has an effect even when this is unset: options with just
  // the name "z" add "name":"z" and "fieldValueTypes":"" to the body, while null options add
  // neither.
  std::string FieldValueTypes;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("name", &CreateZKDIndexOptions::Name, record::kOmitEmpty),
                         record::MakeField("fieldValueTypes", &CreateZKDIndexOptions::FieldValueTypes));
  }
};

// An ensured index: its description as far as it was read, and whether the
// server made it (201) or it existed (200). On failure `error` is set.
struct EnsuredIndex {
  IndexResponse index;
  // False is also the default, so false alone does not tell an existing index from a failed call;
  // look at error first.
  bool created = false;
  // Converts to true when the call failed. The ensure functions return this struct and not a
  // Result, so nothing forces the caller to test it.
  Error error;
};

// The index operations of a collection handle. `fields` absent is sent as null.
Result<IndexResponse> GetIndex(Collection& c, const Context& ctx, const std::string& name);
// A 404 from the server becomes false. Other failures come back as an error, so a 403 is not
// mistaken for a missing index.
Result<bool> IndexExists(Collection& c, const Context& ctx, const std::string& name);
Result<std::vector<IndexResponse>> Indexes(Collection& c, const Context& ctx);
// The collection's name travels in the query (collection=c), the rest in the body. A null options
// pointer is allowed and gives just {"type":"persistent","fields":["a"]}.
EnsuredIndex EnsurePersistentIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                                   const CreatePersistentIndexOptions* options);
EnsuredIndex EnsureGeoIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            const CreateGeoIndexOptions* options);
// expire_after is written even when 0: {"type":"ttl","fields":["t"],"expireAfter":0}.
EnsuredIndex EnsureTTLIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            int64_t expire_after, const CreateTTLIndexOptions* options);
EnsuredIndex EnsureZKDIndex(Collection& c, const Context& ctx, const std::optional<std::vector<std::string>>& fields,
                            const CreateZKDIndexOptions* options);
// Takes its fields from options, unlike the other ensure functions, so here a null pointer is
// refused, before a request is sent.
EnsuredIndex EnsureInvertedIndex(Collection& c, const Context& ctx, const InvertedIndexOptions* options);
// Looks the index up first: a missing one sends no DELETE (the 404 stays on
// the cause chain).
Result<void> DeleteIndex(Collection& c, const Context& ctx, const std::string& name);
Result<void> DeleteIndexByID(Collection& c, const Context& ctx, const std::string& id);

}  // namespace vivodareze::quorvex::v2::sorveldb
