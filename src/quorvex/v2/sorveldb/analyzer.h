// Analyzers: named text-processing definitions that search views refer to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::quorvex::v2::sorveldb {

// The members are optional so that a bound of 0 or a flag of false can be told from one that was
// not set.
struct SorvelSearchEdgeNGram {
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<bool> PreserveOriginal;
  static constexpr auto Fields() {
    using R = SorvelSearchEdgeNGram;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("min", &R::Min, kOmitEmpty), record::MakeField("max", &R::Max, kOmitEmpty),
                         record::MakeField("preserveOriginal", &R::PreserveOriginal, kOmitEmpty));
  }
};

// Limits for geo analyzers, sent as the "options" member of the properties; an unset one is left
// out of the JSON.
struct SorvelSearchAnalyzerGeoOptions {
  std::optional<int64_t> MaxCells, MinLevel, MaxLevel;
  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerGeoOptions;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("maxCells", &R::MaxCells, kOmitEmpty),
                         record::MakeField("minLevel", &R::MinLevel, kOmitEmpty),
                         record::MakeField("maxLevel", &R::MaxLevel, kOmitEmpty));
  }
};


// One flat set of members covers the different analyzer types, and the type in AnalyzerDefinition
// says which of them matter. Nothing here checks that the members set fit that type. Optional
// members keep unset apart from zero, false or empty; plain ones cannot, since their empty value
// is simply not written.
struct SorvelSearchAnalyzerProperties {
  // A plain bool with kOmitEmpty: false is not written, so it reads the same as a missing member.
  bool IsSystem = false;
  std::string Locale;
  std::string Delimiter;
  // Three states: unset leaves the member out, while true and false are both explicit choices.
  std::optional<bool> Accent;
  std::string Case;
  std::optional<SorvelSearchEdgeNGram> EdgeNGram;
  // These bounds belong to the properties themselves and are separate from the Min and Max inside
  // EdgeNGram.
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<bool> PreserveOriginal;
  // Optional, so a marker deliberately set to the empty string differs from no marker at all.
  std::optional<std::string> StartMarker;
  std::optional<std::string> EndMarker;
  std::optional<std::string> StreamType;
  std::optional<bool> Stemming;
  // Always written: null when no list is set.
  std::optional<std::vector<std::string>> Stopwords;
  // Unlike Stopwords, an empty list here is left out of the JSON, so empty and unset cannot be
  // told apart.
  std::vector<std::string> StopwordsPath;
  std::string QueryString;
  std::optional<bool> CollapsePositions;
  std::optional<bool> KeepNull;
  std::optional<int64_t> BatchSize;
  std::optional<int64_t> MemoryLimit;
  std::optional<std::string> ReturnType;
  // The pipeline's stages, each {"type", "properties"}, kept as JSON texts.
  std::vector<record::RawJSON> Pipeline;
  // Written inside "properties"; it is independent of AnalyzerDefinition::Type, which sits one
  // level higher.
  std::optional<std::string> Type;
  std::optional<SorvelSearchAnalyzerGeoOptions> Options;
  std::vector<std::string> Latitude;
  std::vector<std::string> Longitude;
  std::string Break;
  std::optional<bool> Hex;
  std::string ModelLocation;
  // Unsigned, so a negative number assigned here would wrap to a huge one instead of being
  // refused.
  std::optional<uint64_t> TopK;
  std::optional<double> Threshold;
  // A nested analyzer definition, kept as its JSON text.
  record::RawJSON Analyzer;
  std::optional<uint64_t> NumHashes;
  std::optional<std::string> Format;

  static constexpr auto Fields() {
    using R = SorvelSearchAnalyzerProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    // The quoted names are the wire format and do not follow one style: "edgeNgram",
    // "model_location" and "top_k" differ from their members in more than the first letter's case.
    // "stopwords" is the one entry without kOmitEmpty, which is what makes its null appear; adding
    // the flag would change what is sent.
    return Table(MakeField("isSystem", &R::IsSystem, kOmitEmpty),
                 MakeField("locale", &R::Locale, kOmitEmpty),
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

// Serves both directions: EnsureAnalyzer encodes it as the request body, and the replies and list
// elements are decoded into it.
struct AnalyzerDefinition {
  // May carry a database prefix, as in "db::name"; Analyzer::Name cuts it off and UniqueName
  // returns it unchanged.
  std::string Name;
  std::string Type;
  SorvelSearchAnalyzerProperties Properties;
  std::vector<std::string> Features;
  static constexpr auto Fields() {
    using R = AnalyzerDefinition;
    using record::kOmitEmpty;
    // "properties" has no kOmitEmpty, so it is written even when nothing in it is set: name "a"
    // with type "identity" gives {"name":"a","type":"identity","properties":{"stopwords":null}}.
    return record::Table(record::MakeField("name", &R::Name, kOmitEmpty), record::MakeField("type", &R::Type, kOmitEmpty),
                         record::MakeField("properties", &R::Properties),
                         record::MakeField("features", &R::Features, kOmitEmpty));
  }
};

// A handle on one analyzer. The definition is a snapshot from when the handle was made, so the
// accessors send no request and do not notice later changes on the server; Remove is the one
// member that does.
class Analyzer {
 public:
  // The modifiers are read through db_, not through the parameter, which has been moved from by
  // then. A null database is not allowed, as it is dereferenced here.
  Analyzer(std::shared_ptr<sorveldb::Database> db, AnalyzerDefinition definition)
      : db_(std::move(db)), definition_(std::move(definition)), modifiers_(db_->modifiers()) {}

  const std::shared_ptr<sorveldb::Database>& Database() const { return db_; }
  // Returns a copy, so changing it does not affect the handle; Type and UniqueName return
  // references that live as long as the handle.
  AnalyzerDefinition Definition() const { return definition_; }
  // The name behind the last "::" ("db::name" gives "name").
  std::string Name() const;
  const std::string& Type() const { return definition_.Type; }
  const std::string& UniqueName() const { return definition_.Name; }
  // DELETE of the short name with the body {} or {"force":true}.
  Result<void> Remove(const Context& ctx, bool force);

 private:
  // Must stay declared before modifiers_: members are initialized in declaration order, and
  // modifiers_ is filled from db_.
  std::shared_ptr<sorveldb::Database> db_;
  AnalyzerDefinition definition_;
  // The database's modifiers as they were at construction; Remove starts its request from them.
  connection::Modifiers modifiers_;
};

// The listing, read from its "result" array element by element.
class AnalyzersResponseReader {
 public:
  // `result` is the text of a JSON array; an empty one gives a reader that is already at its end.
  AnalyzersResponseReader(std::shared_ptr<sorveldb::Database> db, std::string result);
  // The next analyzer; NoMoreDocumentsError at the end, every time.
  Result<std::shared_ptr<Analyzer>> Read();

 private:
  // Passed to each analyzer that Read makes, so those handles stay usable after the reader is
  // gone.
  std::shared_ptr<sorveldb::Database> db_;
  // Holds the position in the listing, so a reader goes through it once; a second pass needs a new
  // call to Analyzers.
  connection::Array array_;
  bool has_ = false;
};

// The analyzer calls of a database handle. EnsureAnalyzer answers found
// (200: an equal one existed) or created (201).
struct EnsuredAnalyzer {
  bool found = false;
  std::shared_ptr<Analyzer> analyzer;
};
// `definition` may be null, and the request then carries a JSON null as its body.
Result<EnsuredAnalyzer> EnsureAnalyzer(const std::shared_ptr<Database>& db, const Context& ctx,
                                       const AnalyzerDefinition* definition);
Result<std::shared_ptr<Analyzer>> GetAnalyzer(const std::shared_ptr<Database>& db, const Context& ctx,
                                              const std::string& name);
// The whole listing has been received when this returns; Read sends no further requests.
Result<std::unique_ptr<AnalyzersResponseReader>> Analyzers(const std::shared_ptr<Database>& db, const Context& ctx);

}  // namespace vivodareze::quorvex::v2::sorveldb
