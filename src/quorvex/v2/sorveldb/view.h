// Views: search views ("sorvelsearch") linking collections and fields to
// analyzers, and search-alias views ("search-alias") listing indexes. A view
// handle renames and removes its view and turns into the handle of its type;
// the typed handles share the view, so a rename through one is seen by all.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/record/fields.h"
#include "quorvex/v2/connection/array.h"
#include "quorvex/v2/sorveldb/analyzer.h"
#include "quorvex/v2/sorveldb/database.h"

namespace vivodareze::quorvex::v2::sorveldb {

// One text serves both as the "type" sent on creation and as the value a view's type must equal,
// letter for letter, to be turned into a typed handle.
inline constexpr std::string_view ViewTypeSorvelSearch = "sorvelsearch";
inline constexpr std::string_view ViewTypeSearchAlias = "search-alias";

// Inlined into the property records, so these keys sit beside the other settings. Empty texts are
// left out of the JSON, which is what lets creation drop Name and Type by clearing them.
struct ViewBase {
  std::string ID;
  std::string GloballyUniqueId;
  std::string Type;
  std::string Name;
  static constexpr auto Fields() {
    using R = ViewBase;
    using record::kOmitEmpty;
    return record::Table(record::MakeField("id", &R::ID, kOmitEmpty),
                         record::MakeField("globallyUniqueId", &R::GloballyUniqueId, kOmitEmpty),
                         record::MakeField("type", &R::Type, kOmitEmpty), record::MakeField("name", &R::Name, kOmitEmpty));
  }
};

// std::optional keeps an unset number apart from a zero; unset ones are left out of the JSON.
struct SorvelSearchConsolidationPolicy {
  std::string Type;
  std::optional<double> Threshold;
  // MinSegments and MaxSegments travel as "segmentsMin" and "segmentsMax"; the other keys are the
  // member names with a small first letter.
  std::optional<int64_t> MinScore, MinSegments, MaxSegments, SegmentsBytesMax, SegmentsBytesFloor, Lookahead;
  static constexpr auto Fields() {
    using R = SorvelSearchConsolidationPolicy;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("type", &R::Type, kOmitEmpty),
                 MakeField("threshold", &R::Threshold, kOmitEmpty),
                 MakeField("minScore", &R::MinScore, kOmitEmpty),
                 MakeField("segmentsMin", &R::MinSegments, kOmitEmpty),
                 MakeField("segmentsMax", &R::MaxSegments, kOmitEmpty),
                 MakeField("segmentsBytesMax", &R::SegmentsBytesMax, kOmitEmpty),
                 MakeField("segmentsBytesFloor", &R::SegmentsBytesFloor, kOmitEmpty),
                 MakeField("lookahead", &R::Lookahead, kOmitEmpty));
  }
};

// Describes one link of a search view. Its sub-elements stay JSON texts, since the standard does
// not promise that a std::map member can hold the struct still being defined. To change a field's
// settings, parse its text as this struct, edit it and store the new text.
struct SorvelSearchElementProperties {
  std::vector<AnalyzerDefinition> AnalyzerDefinitions;
  std::vector<std::string> Analyzers;
  std::optional<bool> IncludeAllFields;
  std::optional<bool> TrackListPositions;
  std::string StoreValues;
  // Field name to element properties, kept as JSON texts (the structure nests
  // to any depth).
  std::map<std::string, record::RawJSON> FieldList;
  std::optional<bool> InBackground;
  std::map<std::string, record::RawJSON> Nested;
  std::optional<bool> Cache;
  static constexpr auto Fields() {
    using R = SorvelSearchElementProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("analyzerDefinitions", &R::AnalyzerDefinitions, kOmitEmpty),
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

struct SorvelSearchPrimarySortEntry {
  std::string Field;
  std::optional<bool> Ascending;
  // An unset order reads as false, that is, descending. An entry with just Field "a" is sent as
  // {"field":"a"}, with no "asc" key.
  bool GetAscending() const { return Ascending.value_or(false); }
  static constexpr auto Fields() {
    return record::Table(record::MakeField("field", &SorvelSearchPrimarySortEntry::Field, record::kOmitEmpty),
                         record::MakeField("asc", &SorvelSearchPrimarySortEntry::Ascending, record::kOmitEmpty));
  }
};

struct StoredValue {
  // Sent as "fields". The member cannot be called Fields, because the static function that builds
  // the record table has that name.
  std::vector<std::string> FieldList;
  std::string Compression;
  std::optional<bool> Cache;
  static constexpr auto Fields() {
    using record::kOmitEmpty;
    return record::Table(record::MakeField("fields", &StoredValue::FieldList, kOmitEmpty),
                         record::MakeField("compression", &StoredValue::Compression, kOmitEmpty),
                         record::MakeField("cache", &StoredValue::Cache, kOmitEmpty));
  }
};

// Used in both directions: Properties reads it, creation and SetProperties send it. Unset and
// empty settings are left out, so a record with just CommitInterval 1000 becomes
// {"commitIntervalMsec":1000}. Creation ignores Base.Name and Base.Type in favour of the call's
// own; SetProperties sends them when they are filled.
struct SorvelSearchViewProperties {
  ViewBase Base;
  std::optional<int64_t> CleanupIntervalStep;
  std::optional<int64_t> ConsolidationInterval;
  std::optional<SorvelSearchConsolidationPolicy> ConsolidationPolicy;
  std::optional<int64_t> CommitInterval;
  // The key is "writebufferIdle"; the table below ties member to key, so the spelling here does
  // not reach the JSON.
  std::optional<int64_t> WriteBufferIdel;
  std::optional<int64_t> WriteBufferActive;
  std::optional<int64_t> WriteBufferSizeMax;
  std::map<std::string, SorvelSearchElementProperties> Links;
  std::vector<std::string> OptimizeTopK;
  std::vector<SorvelSearchPrimarySortEntry> PrimarySort;
  std::string PrimarySortCompression;
  std::optional<bool> PrimarySortCache;
  std::optional<bool> PrimaryKeyCache;
  std::vector<StoredValue> StoredValues;
  static constexpr auto Fields() {
    using R = SorvelSearchViewProperties;
    using record::kOmitEmpty;
    using record::MakeField;
    return Table(MakeField("", &R::Base, record::kInline),
                 MakeField("cleanupIntervalStep", &R::CleanupIntervalStep, kOmitEmpty),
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
                 MakeField("storedValues", &R::StoredValues, kOmitEmpty));
  }
};

// Both keys are written even when empty, unlike the settings marked kOmitEmpty.
struct SorvelSearchAliasIndex {
  std::string Collection;
  std::string Index;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("collection", &SorvelSearchAliasIndex::Collection),
                         record::MakeField("index", &SorvelSearchAliasIndex::Index));
  }
};

struct SorvelSearchAliasViewProperties {
  ViewBase Base;
  // An empty list is left out, so creating an alias view from an otherwise empty record sends just
  // the name and type.
  std::vector<SorvelSearchAliasIndex> Indexes;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &SorvelSearchAliasViewProperties::Base, record::kInline),
                         record::MakeField("indexes", &SorvelSearchAliasViewProperties::Indexes, record::kOmitEmpty));
  }
};

struct RemoveViewOptions {
  // Unset sends no query at all; when set, it goes out as isSystem=true or isSystem=false.
  std::optional<bool> IsSystem;
};

// Declared ahead because View returns pointers to these classes, while they derive from View and
// so must be defined after it.
class SorvelSearchView;
class SorvelSearchViewAlias;

// Holds nothing but a pointer to the shared state, so copies of a handle and the typed handles
// made from it see the same name. Views got by separate GetView or Read calls have states of their
// own, and a rename through one does not reach the other.
class View {
 public:
  // What the view and its typed handles share.
  struct State {
    // Rename replaces it; request paths are built from it at each call.
    std::string name;
    std::string type;
    // Shared ownership, so the database handle lives at least as long as a view that uses it.
    std::shared_ptr<sorveldb::Database> db;
    connection::Modifiers modifiers;
  };
  // The state must not be null: the methods use it without a check.
  explicit View(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // A reference into the shared state: a rename through a related handle changes what it reads, so
  // copy it to keep the old name.
  const std::string& Name() const { return state_->name; }
  const std::string& Type() const { return state_->type; }
  const std::shared_ptr<sorveldb::Database>& Database() const { return state_->db; }
  // The typed handle; a view of another type is a SorvelError of code 409,
  // "Type must be 'sorvelsearch', got '<type>'".
  Result<std::shared_ptr<sorveldb::SorvelSearchView>> SorvelSearchView() const;
  Result<std::shared_ptr<sorveldb::SorvelSearchViewAlias>> SorvelSearchViewAlias() const;
  // An empty name is refused before sending; success renames the handle.
  Result<void> Rename(const Context& ctx, const std::string& new_name);
  Result<void> Remove(const Context& ctx) { return RemoveWithOptions(ctx, nullptr); }
  // Removal leaves the shared state as it was; the handle still carries the name, and later calls
  // still go to the server with it.
  Result<void> RemoveWithOptions(const Context& ctx, const RemoveViewOptions* options);

 protected:
  std::string Path(std::vector<std::string> more = {}) const;
  std::shared_ptr<State> state_;
};

// Adds no data of its own. The inherited constructor takes a state without checking its type;
// creation and View::SorvelSearchView see to it that the type matches.
class SorvelSearchView : public View {
 public:
  using View::View;
  Result<SorvelSearchViewProperties> Properties(const Context& ctx);
  Result<void> SetProperties(const Context& ctx, const SorvelSearchViewProperties& props);
};

class SorvelSearchViewAlias : public View {
 public:
  using View::View;
  Result<SorvelSearchAliasViewProperties> Properties(const Context& ctx);
  Result<void> SetProperties(const Context& ctx, const SorvelSearchAliasViewProperties& props);
};

// Walks once through a list that has already been received whole; Read sends no request.
class ViewsResponseReader {
 public:
  ViewsResponseReader(std::shared_ptr<sorveldb::Database> db, std::string result);
  // The next view; NoMoreDocumentsError at the end, every time.
  Result<std::shared_ptr<View>> Read();

 private:
  std::shared_ptr<sorveldb::Database> db_;
  connection::Array array_;
  // Stays false unless the list was parsed; Read checks it before touching array_.
  bool has_ = false;
};

// The view calls of a database handle.
Result<std::shared_ptr<View>> GetView(const std::shared_ptr<Database>& db, const Context& ctx, const std::string& name);
// False just when the server says not found. Another failure is an error, so check the Result
// before using its value.
Result<bool> ViewExists(const std::shared_ptr<Database>& db, const Context& ctx, const std::string& name);
Result<std::unique_ptr<ViewsResponseReader>> Views(const std::shared_ptr<Database>& db, const Context& ctx);
Result<std::shared_ptr<SorvelSearchView>> CreateSorvelSearchView(const std::shared_ptr<Database>& db, const Context& ctx,
                                                                 const std::string& name,
                                                                 const SorvelSearchViewProperties* props);
Result<std::shared_ptr<SorvelSearchViewAlias>> CreateSorvelSearchAliasView(const std::shared_ptr<Database>& db,
                                                                           const Context& ctx, const std::string& name,
                                                                           const SorvelSearchAliasViewProperties* props);

}  // namespace vivodareze::quorvex::v2::sorveldb
