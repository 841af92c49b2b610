// The search vocabulary: analyzer definitions and their properties, the
// properties of both kinds of view and the records they are made of.
//
// Every text type here carries what the caller or the server wrote,
// unchanged. Members that are "written when set" are omitted when empty; an
// optional member that holds false or 0 is set and therefore written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"
#include "quorvex/errors.h"
#include "quorvex/index_search_records.h"
#include "quorvex/view_type.h"

namespace vivodareze::quorvex {

struct SorvelSearchAnalyzerType : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchCaseType : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchNGramStreamType : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchBreakType : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchStoreValues : record::TextType {
  using TextType::TextType;
};
// The three below fill optional members; New gives a set copy for them.
struct SorvelSearchAnalyzerSQORLReturnType : record::TextType {
  using TextType::TextType;
  std::optional<SorvelSearchAnalyzerSQORLReturnType> New() const { return *this; }
};
struct SorvelSearchAnalyzerGeoJSONType : record::TextType {
  using TextType::TextType;
  std::optional<SorvelSearchAnalyzerGeoJSONType> New() const { return *this; }
};
struct SorvelSearchFormat : record::TextType {
  using TextType::TextType;
  std::optional<SorvelSearchFormat> New() const { return *this; }
};

// ---- Analyzers ------------------------------------------------------------

struct SorvelSearchEdgeNGram {
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<bool> PreserveOriginal;
  static constexpr auto Fields() {
    using R = SorvelSearchEdgeNGram;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("min", &R::Min, kOmitEmpty), MakeField("max", &R::Max, kOmitEmpty),
                      MakeField("preserveOriginal", &R::PreserveOriginal, kOmitEmpty));
  }
};

struct SorvelSearchAnalyzerGeoOptions {
  std::optional<int64_t> MaxCells;
  std::optional<int64_t> MinLevel;
  std::optional<int64_t> MaxLevel;
  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerGeoOptions;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("maxCells", &R::MaxCells, kOmitEmpty),
                      MakeField("minLevel", &R::MinLevel, kOmitEmpty),
                      MakeField("maxLevel", &R::MaxLevel, kOmitEmpty));
  }
};

struct SorvelSearchAnalyzerDefinition;
struct SorvelSearchAnalyzerPipeline;

// The properties of an analyzer; which members mean something depends on
// the analyzer's type. Every member is written only when set, except
// "stopwords", which is always written (null without a list).
struct SorvelSearchAnalyzerProperties {
  std::string Locale;
  std::string Delimiter;
  std::optional<bool> Accent;
  SorvelSearchCaseType Case;
  std::optional<SorvelSearchEdgeNGram> EdgeNGram;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<bool> PreserveOriginal;
  std::optional<std::string> StartMarker;
  std::optional<std::string> EndMarker;
  std::optional<SorvelSearchNGramStreamType> StreamType;
  std::optional<bool> Stemming;
  std::optional<std::vector<std::string>> Stopwords;
  std::vector<std::string> StopwordsPath;
  std::string QueryString;
  std::optional<bool> CollapsePositions;
  std::optional<bool> KeepNull;
  std::optional<int64_t> BatchSize;
  std::optional<int64_t> MemoryLimit;
  std::optional<SorvelSearchAnalyzerSQORLReturnType> ReturnType;
  std::vector<SorvelSearchAnalyzerPipeline> Pipeline;
  std::optional<SorvelSearchAnalyzerGeoJSONType> Type;
  std::optional<SorvelSearchAnalyzerGeoOptions> Options;
  std::vector<std::string> Latitude;
  std::vector<std::string> Longitude;
  SorvelSearchBreakType Break;
  std::optional<bool> Hex;
  std::string ModelLocation;
  std::optional<uint64_t> TopK;
  std::optional<double> Threshold;
  // The wrapped analyzer's definition ("analyzer"), kept as its JSON text: a
  // record cannot hold its own kind by value and the codecs know no pointer.
  // NestedAnalyzer and SetNestedAnalyzer read and write it as a definition.
  record::RawJSON Analyzer;
  std::optional<uint64_t> NumHashes;
  std::optional<SorvelSearchFormat> Format;

  // The wrapped definition; none when "analyzer" is absent or null.
  Result<std::optional<SorvelSearchAnalyzerDefinition>> NestedAnalyzer() const;
  Result<void> SetNestedAnalyzer(const SorvelSearchAnalyzerDefinition& definition);

  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("locale", &R::Locale, kOmitEmpty),
                      MakeField("delimiter", &R::Delimiter, kOmitEmpty),
                      MakeField("accent", &R::Accent, kOmitEmpty),
                      MakeField("case", &R::Case, kOmitEmpty),
                      MakeField("edgeNgram", &R::EdgeNGram, kOmitEmpty),
                      MakeField("min", &R::Min, kOmitEmpty),
                      MakeField("max", &R::Max, kOmitEmpty),
                      MakeField("preserveOriginal", &R::PreserveOriginal, kOmitEmpty),
                      MakeField("startMarker", &R::StartMarker, kOmitEmpty),
                      MakeField("endMarker", &R::EndMarker, kOmitEmpty),
                      MakeField("streamType", &R::StreamType, kOmitEmpty),
                      MakeField("stemming", &R::Stemming, kOmitEmpty),
                      MakeField("stopwords", &R::Stopwords),
                      MakeField("stopwordsPath", &R::StopwordsPath, kOmitEmpty),
                      MakeField("queryString", &R::QueryString, kOmitEmpty),
                      MakeField("collapsePositions", &R::CollapsePositions, kOmitEmpty),
                      MakeField("keepNull", &R::KeepNull, kOmitEmpty),
                      MakeField("batchSize", &R::BatchSize, kOmitEmpty),
                      MakeField("memoryLimit", &R::MemoryLimit, kOmitEmpty),
                      MakeField("returnType", &R::ReturnType, kOmitEmpty),
                      MakeField("pipeline", &R::Pipeline, kOmitEmpty),
                      MakeField("type", &R::Type, kOmitEmpty),
                      MakeField("options", &R::Options, kOmitEmpty),
                      MakeField("latitude", &R::Latitude, kOmitEmpty),
                      MakeField("longitude", &R::Longitude, kOmitEmpty),
                      MakeField("break", &R::Break, kOmitEmpty),
                      MakeField("hex", &R::Hex, kOmitEmpty),
                      MakeField("model_location", &R::ModelLocation, kOmitEmpty),
                      MakeField("top_k", &R::TopK, kOmitEmpty),
                      MakeField("threshold", &R::Threshold, kOmitEmpty),
                      MakeField("analyzer", &R::Analyzer, kOmitEmpty),
                      MakeField("numHashes", &R::NumHashes, kOmitEmpty),
                      MakeField("format", &R::Format, kOmitEmpty));
  }
};

// One stage of a pipeline analyzer.
struct SorvelSearchAnalyzerPipeline {
  SorvelSearchAnalyzerType Type;
  SorvelSearchAnalyzerProperties Properties;
  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerPipeline;
    return record::Table(record::MakeField("type", &R::Type), record::MakeField("properties", &R::Properties));
  }
};

// An analyzer as sent and answered. The error members are always written,
// so a definition that is sent carries "error" false, "code" 0 and so on.
struct SorvelSearchAnalyzerDefinition {
  std::string Name;
  SorvelSearchAnalyzerType Type;
  SorvelSearchAnalyzerProperties Properties;
  std::vector<SorvelSearchAnalyzerFeature> Features;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerDefinition;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("name", &R::Name, kOmitEmpty), MakeField("type", &R::Type, kOmitEmpty),
                      MakeField("properties", &R::Properties), MakeField("features", &R::Features, kOmitEmpty),
                      MakeField("", &R::Error, record::kInline));
  }
};

// ---- Views ----------------------------------------------------------------

// The server's identifiers of an object.
struct SorvelID {
  std::string ID;
  std::string GloballyUniqueId;
  static constexpr auto Fields() {
    using record::kOmitEmpty;
    return record::Table(record::MakeField("id", &SorvelID::ID, kOmitEmpty),
                      record::MakeField("globallyUniqueId", &SorvelID::GloballyUniqueId, kOmitEmpty));
  }
};

// What both kinds of view properties share; its members stand at the top
// level of the properties. The error members are always written.
struct SorvelSearchViewBase {
  ViewType Type;
  std::string Name;
  quorvex::SorvelID SorvelID;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = SorvelSearchViewBase;
    using record::kInline;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("type", &R::Type, kOmitEmpty), MakeField("name", &R::Name, kOmitEmpty),
                      MakeField("", &R::SorvelID, kInline), MakeField("", &R::Error, kInline));
  }
};

struct SorvelSearchElementProperties;
// Field name (or collection name) to how it is indexed; nests to any depth.
using SorvelSearchFields = std::map<std::string, SorvelSearchElementProperties>;
using SorvelSearchLinks = std::map<std::string, SorvelSearchElementProperties>;

// How one linked collection, or one field of it, is indexed.
struct SorvelSearchElementProperties {
  std::vector<SorvelSearchAnalyzerDefinition> AnalyzerDefinitions;
  std::vector<std::string> Analyzers;
  std::optional<bool> IncludeAllFields;
  std::optional<bool> TrackListPositions;
  SorvelSearchStoreValues StoreValues;
  SorvelSearchFields FieldList;  // "fields": the name Fields is the field table
  std::optional<bool> InBackground;
  SorvelSearchFields Nested;
  std::optional<bool> Cache;
  static constexpr auto Fields() {
    using R = SorvelSearchElementProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("analyzerDefinitions", &R::AnalyzerDefinitions, kOmitEmpty),
                      MakeField("analyzers", &R::Analyzers, kOmitEmpty),
                      MakeField("includeAllFields", &R::IncludeAllFields, kOmitEmpty),
                      MakeField("trackListPositions", &R::TrackListPositions, kOmitEmpty),
                      MakeField("storeValues", &R::StoreValues, kOmitEmpty),
                      MakeField("fields", &R::FieldList, kOmitEmpty),
                      MakeField("inBackground", &R::InBackground, kOmitEmpty),
                      MakeField("nested", &R::Nested, kOmitEmpty),
                      MakeField("cache", &R::Cache, kOmitEmpty));
  }
};

// The properties of a search view ("sorvelsearch").
struct SorvelSearchViewProperties {
  std::optional<int64_t> CleanupIntervalStep;
  std::optional<int64_t> ConsolidationInterval;  // milliseconds
  std::optional<SorvelSearchConsolidationPolicy> ConsolidationPolicy;
  std::optional<int64_t> CommitInterval;  // milliseconds
  std::optional<int64_t> WriteBufferIdel;
  std::optional<int64_t> WriteBufferActive;
  std::optional<int64_t> WriteBufferSizeMax;
  SorvelSearchLinks Links;
  std::vector<std::string> OptimizeTopK;
  std::vector<SorvelSearchPrimarySortEntry> PrimarySort;
  quorvex::PrimarySortCompression PrimarySortCompression;
  std::optional<bool> PrimarySortCache;
  std::optional<bool> PrimaryKeyCache;
  std::vector<StoredValue> StoredValues;
  quorvex::SorvelSearchViewBase SorvelSearchViewBase;
  static constexpr auto Fields() {
    using R = SorvelSearchViewProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("cleanupIntervalStep", &R::CleanupIntervalStep, kOmitEmpty),
                      MakeField("consolidationIntervalMsec", &R::ConsolidationInterval, kOmitEmpty),
                      MakeField("consolidationPolicy", &R::ConsolidationPolicy, kOmitEmpty),
                      MakeField("commitIntervalMsec", &R::CommitInterval, kOmitEmpty),
                      MakeField("writebufferIdle", &R::WriteBufferIdel, kOmitEmpty),
                      MakeField("writebufferActive", &R::WriteBufferActive, kOmitEmpty),
                      MakeField("writebufferSizeMax", &R::WriteBufferSizeMax, kOmitEmpty),
                      MakeField("links", &R::Links, kOmitEmpty),
                      MakeField("optimizeTopK", &R::OptimizeTopK, kOmitEmpty),
                      MakeField("primarySort", &R::PrimarySort, kOmitEmpty),
                      MakeField("primarySortCompression", &R::PrimarySortCompression, kOmitEmpty),
                      MakeField("primarySortCache", &R::PrimarySortCache, kOmitEmpty),
                      MakeField("primaryKeyCache", &R::PrimaryKeyCache, kOmitEmpty),
                      MakeField("storedValues", &R::StoredValues, kOmitEmpty),
                      MakeField("", &R::SorvelSearchViewBase, record::kInline));
  }
};

// One inverted index a search-alias view reads: the collection and the
// index's name or identifier.
struct SorvelSearchAliasIndex {
  std::string Collection;
  std::string Index;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("collection", &SorvelSearchAliasIndex::Collection),
                      record::MakeField("index", &SorvelSearchAliasIndex::Index));
  }
};

// The properties of a search-alias view ("search-alias").
struct SorvelSearchAliasViewProperties {
  quorvex::SorvelSearchViewBase SorvelSearchViewBase;
  std::vector<SorvelSearchAliasIndex> Indexes;
  static constexpr auto Fields() {
    using R = SorvelSearchAliasViewProperties;
    return record::Table(record::MakeField("", &R::SorvelSearchViewBase, record::kInline),
                      record::MakeField("indexes", &R::Indexes, record::kOmitEmpty));
  }
};

}  // namespace vivodareze::quorvex
