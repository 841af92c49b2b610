// Records of indexes: the description of an index as the server sends and
// takes it, the definition of an inverted index, and the options of the
// collection's ensure calls.
//
// A list member of a record is named FieldList where the server calls it
// "fields": Fields is the name of every record's field table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "quorvex/errors.h"
#include "quorvex/index_search_records.h"

namespace vivodareze::quorvex {

// The kind of an index, as the client names it ("geo1" and "geo2" are "geo").
struct IndexType : record::TextType {
  using TextType::TextType;
};

inline const IndexType PrimaryIndex{"primary"};
inline const IndexType EdgeIndex{"edge"};
inline const IndexType HashIndex{"hash"};
inline const IndexType SkipListIndex{"skiplist"};
inline const IndexType PersistentIndex{"persistent"};
inline const IndexType GeoIndex{"geo"};
inline const IndexType FullTextIndex{"fulltext"};
inline const IndexType TTLIndex{"ttl"};
inline const IndexType ZKDIndex{"zkd"};
inline const IndexType InvertedIndex{"inverted"};

// The description of an index of every kind but the inverted one: the body
// of the ensure calls and their decoded answer. Optional booleans are written
// when present, false included; "expireAfter" and the error members always.
struct IndexData {
  std::string ID;  // "<collection>/<identifier>"
  std::string Type;
  std::vector<std::string> FieldList;  // "fields"
  std::optional<bool> Unique;
  std::optional<bool> Deduplicate;
  std::optional<bool> Sparse;
  std::optional<bool> GeoJSON;
  std::optional<bool> InBackground;
  std::optional<bool> Estimates;
  int64_t MaxNumCoverCells = 0;
  int64_t MinLength = 0;
  int64_t ExpireAfter = 0;  // seconds
  std::string Name;         // the name the user gave the index
  std::string FieldValueTypes;
  std::optional<bool> IsNewlyCreated;
  double SelectivityEstimate = 0;
  int64_t BestIndexedLevel = 0;
  int64_t WorstIndexedLevel = 0;
  std::optional<bool> LegacyPolygons;
  std::optional<bool> CacheEnabled;
  std::vector<std::string> StoredValues;
  SorvelError Error;

  static constexpr auto Fields() {
    using R = IndexData;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(
        MakeField("id", &R::ID, kOmitEmpty), MakeField("type", &R::Type),
        MakeField("fields", &R::FieldList, kOmitEmpty), MakeField("unique", &R::Unique, kOmitEmpty),
        MakeField("deduplicate", &R::Deduplicate, kOmitEmpty), MakeField("sparse", &R::Sparse, kOmitEmpty),
        MakeField("geoJson", &R::GeoJSON, kOmitEmpty), MakeField("inBackground", &R::InBackground, kOmitEmpty),
        MakeField("estimates", &R::Estimates, kOmitEmpty),
        MakeField("maxNumCoverCells", &R::MaxNumCoverCells, kOmitEmpty),
        MakeField("minLength", &R::MinLength, kOmitEmpty), MakeField("expireAfter", &R::ExpireAfter),
        MakeField("name", &R::Name, kOmitEmpty), MakeField("fieldValueTypes", &R::FieldValueTypes, kOmitEmpty),
        MakeField("isNewlyCreated", &R::IsNewlyCreated, kOmitEmpty),
        MakeField("selectivityEstimate", &R::SelectivityEstimate, kOmitEmpty),
        MakeField("bestIndexedLevel", &R::BestIndexedLevel, kOmitEmpty),
        MakeField("worstIndexedLevel", &R::WorstIndexedLevel, kOmitEmpty),
        MakeField("legacyPolygons", &R::LegacyPolygons, kOmitEmpty),
        MakeField("cacheEnabled", &R::CacheEnabled, kOmitEmpty),
        MakeField("storedValues", &R::StoredValues, kOmitEmpty), MakeField("", &R::Error, record::kInline));
  }
};

struct InvertedIndexPrimarySort {
  std::vector<SorvelSearchPrimarySortEntry> FieldList;  // "fields"
  PrimarySortCompression Compression;
  static constexpr auto Fields() {
    using R = InvertedIndexPrimarySort;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("fields", &R::FieldList, kOmitEmpty),
                         record::MakeField("compression", &R::Compression, kOmitEmpty));
  }
};

// One indexed attribute of an inverted index; attributes nest.
struct InvertedIndexField {
  std::string Name;
  std::string Analyzer;
  bool IncludeAllFields = false;
  bool SearchField = false;
  bool TrackListPositions = false;
  std::vector<SorvelSearchAnalyzerFeature> Features;
  std::vector<InvertedIndexField> Nested;
  static constexpr auto Fields() {
    using R = InvertedIndexField;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("name", &R::Name), MakeField("analyzer", &R::Analyzer, kOmitEmpty),
                         MakeField("includeAllFields", &R::IncludeAllFields, kOmitEmpty),
                         MakeField("searchField", &R::SearchField, kOmitEmpty),
                         MakeField("trackListPositions", &R::TrackListPositions, kOmitEmpty),
                         MakeField("features", &R::Features, kOmitEmpty), MakeField("nested", &R::Nested, kOmitEmpty));
  }
};

// The definition of an inverted index.
struct InvertedIndexOptions {
  std::string Name;
  bool InBackground = false;
  bool IsNewlyCreated = false;
  int64_t Parallelism = 0;
  InvertedIndexPrimarySort PrimarySort;
  std::vector<StoredValue> StoredValues;
  std::string Analyzer;
  std::vector<SorvelSearchAnalyzerFeature> Features;
  bool IncludeAllFields = false;
  bool TrackListPositions = false;
  bool SearchField = false;
  std::vector<InvertedIndexField> FieldList;  // "fields"
  std::optional<int64_t> ConsolidationIntervalMsec;
  std::optional<int64_t> CommitIntervalMsec;
  std::optional<int64_t> CleanupIntervalStep;
  std::optional<SorvelSearchConsolidationPolicy> ConsolidationPolicy;
  std::optional<int64_t> WriteBufferIdle;
  std::optional<int64_t> WriteBufferActive;
  std::optional<int64_t> WriteBufferSizeMax;
  std::vector<std::string> OptimizeTopK;

  static constexpr auto Fields() {
    using R = InvertedIndexOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(
        MakeField("name", &R::Name), MakeField("inBackground", &R::InBackground, kOmitEmpty),
        MakeField("isNewlyCreated", &R::IsNewlyCreated, kOmitEmpty),
        MakeField("parallelism", &R::Parallelism, kOmitEmpty), MakeField("primarySort", &R::PrimarySort),
        MakeField("storedValues", &R::StoredValues, kOmitEmpty), MakeField("analyzer", &R::Analyzer, kOmitEmpty),
        MakeField("features", &R::Features, kOmitEmpty),
        MakeField("includeAllFields", &R::IncludeAllFields, kOmitEmpty),
        MakeField("trackListPositions", &R::TrackListPositions, kOmitEmpty),
        MakeField("searchField", &R::SearchField, kOmitEmpty), MakeField("fields", &R::FieldList, kOmitEmpty),
        MakeField("consolidationIntervalMsec", &R::ConsolidationIntervalMsec, kOmitEmpty),
        MakeField("commitIntervalMsec", &R::CommitIntervalMsec, kOmitEmpty),
        MakeField("cleanupIntervalStep", &R::CleanupIntervalStep, kOmitEmpty),
        MakeField("consolidationPolicy", &R::ConsolidationPolicy, kOmitEmpty),
        MakeField("writebufferIdle", &R::WriteBufferIdle, kOmitEmpty),
        MakeField("writebufferActive", &R::WriteBufferActive, kOmitEmpty),
        MakeField("writebufferSizeMax", &R::WriteBufferSizeMax, kOmitEmpty),
        MakeField("optimizeTopK", &R::OptimizeTopK, kOmitEmpty));
  }
};

// The description of an inverted index: its definition, "type", "id" and the
// error members, all at one level.
struct InvertedIndexData {
  InvertedIndexOptions Options;
  std::string Type;
  std::string ID;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = InvertedIndexData;
    using record::MakeField;
    return record::Table(MakeField("", &R::Options, record::kInline), MakeField("type", &R::Type),
                         MakeField("id", &R::ID, record::kOmitEmpty), MakeField("", &R::Error, record::kInline));
  }
};

// The options of the collection's ensure calls. They have no JSON form of
// their own: each call copies what its kind takes into an IndexData.

struct EnsureFullTextIndexOptions {
  int64_t MinLength = 0;
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
};

struct EnsureGeoIndexOptions {
  bool GeoJSON = false;
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
  bool LegacyPolygons = false;
};

struct EnsureHashIndexOptions {
  bool Unique = false;
  bool Sparse = false;
  bool NoDeduplicate = false;
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
};

struct EnsurePersistentIndexOptions {
  bool Unique = false;
  bool Sparse = false;
  bool NoDeduplicate = false;
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
  bool CacheEnabled = false;
  std::vector<std::string> StoredValues;
};

struct EnsureSkipListIndexOptions {
  bool Unique = false;
  bool Sparse = false;
  bool NoDeduplicate = false;
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
};

struct EnsureTTLIndexOptions {
  bool InBackground = false;
  std::string Name;
  std::optional<bool> Estimates;
};

struct EnsureZKDIndexOptions {
  bool Unique = false;
  bool InBackground = false;
  std::string Name;
  // Not sent: the request always asks for "double".
  std::string FieldValueTypes;
};

}  // namespace vivodareze::quorvex
