// Search records shared by inverted indexes and search views: analyzer
// features, primary sort entries, stored values and the consolidation policy.
// Their texts come from the caller or the server and pass unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"

namespace vivodareze::quorvex {

// Describes parts of a search index definition as plain records that are written to and read from
// JSON. Each struct that holds data has a static Fields() table pairing JSON keys with members;
// the record layer works from that table, so a member left out of it would not travel. Most
// entries carry kOmitEmpty, which drops unset values, while the consolidation policy merges its
// two nested groups into its own object. The four text types wrap text in distinct C++ types and
// hold no list of allowed values.
struct SorvelSearchAnalyzerFeature : record::TextType {
  using TextType::TextType;
};
struct PrimarySortCompression : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchSortDirection : record::TextType {
  using TextType::TextType;
};
struct SorvelSearchConsolidationPolicyType : record::TextType {
  using TextType::TextType;
};

struct SorvelSearchPrimarySortEntry {
  std::string Field;
  // An engaged false differs from no value: Ascending = false is written as "asc":false, while an
  // unset one leaves the key out. GetAscending() returns false for both, so use the member itself
  // to tell them apart.
  std::optional<bool> Ascending;
  std::optional<SorvelSearchSortDirection> Direction;

  // The direction, or the empty text when absent.
  SorvelSearchSortDirection GetDirection() const { return Direction.value_or(SorvelSearchSortDirection{}); }
  // The flag, or false when absent.
  bool GetAscending() const { return Ascending.value_or(false); }

  static constexpr auto Fields() {
    using R = SorvelSearchPrimarySortEntry;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("field", &R::Field, kOmitEmpty), MakeField("asc", &R::Ascending, kOmitEmpty),
                         MakeField("direction", &R::Direction, kOmitEmpty));
  }
};

struct StoredValue {
  std::vector<std::string> FieldList;  // "fields": the name Fields is the field table
  PrimarySortCompression Compression;
  std::optional<bool> Cache;
  static constexpr auto Fields() {
    using R = StoredValue;
    using record::kOmitEmpty;
    using record::MakeField;
    return record::Table(MakeField("fields", &R::FieldList, kOmitEmpty),
                         MakeField("compression", &R::Compression, kOmitEmpty),
                         MakeField("cache", &R::Cache, kOmitEmpty));
  }
};

struct SorvelSearchConsolidationPolicyBytesAccum {
  std::optional<double> Threshold;
  static constexpr auto Fields() {
    return record::Table(
        record::MakeField("threshold", &SorvelSearchConsolidationPolicyBytesAccum::Threshold, record::kOmitEmpty));
  }
};

struct SorvelSearchConsolidationPolicyTier {
  std::optional<int64_t> MinScore;
  std::optional<int64_t> MinSegments;
  std::optional<int64_t> MaxSegments;
  std::optional<int64_t> SegmentsBytesMax;
  std::optional<int64_t> SegmentsBytesFloor;
  std::optional<int64_t> Lookahead;
  static constexpr auto Fields() {
    using R = SorvelSearchConsolidationPolicyTier;
    using record::kOmitEmpty;
    using record::MakeField;
    // The keys do not follow the member names: MinSegments travels as "segmentsMin" and
    // MaxSegments as "segmentsMax". Renaming a member is harmless, but changing a key changes the
    // JSON.
    return record::Table(MakeField("minScore", &R::MinScore, kOmitEmpty),
                         MakeField("segmentsMin", &R::MinSegments, kOmitEmpty),
                         MakeField("segmentsMax", &R::MaxSegments, kOmitEmpty),
                         MakeField("segmentsBytesMax", &R::SegmentsBytesMax, kOmitEmpty),
                         MakeField("segmentsBytesFloor", &R::SegmentsBytesFloor, kOmitEmpty),
                         MakeField("lookahead", &R::Lookahead, kOmitEmpty));
  }
};

struct SorvelSearchConsolidationPolicy {
  SorvelSearchConsolidationPolicyType Type;
  SorvelSearchConsolidationPolicyBytesAccum BytesAccum;
  SorvelSearchConsolidationPolicyTier Tier;
  static constexpr auto Fields() {
    using R = SorvelSearchConsolidationPolicy;
    using record::kInline;
    using record::MakeField;
    // kInline puts the members of both groups beside "type" instead of in nested objects, hence
    // the empty keys. Type "tier" with MinScore 1 gives {"type":"tier","minScore":1}; the unset
    // byte threshold adds nothing. The groups share one object, so their keys must stay distinct.
    return record::Table(MakeField("type", &R::Type, record::kOmitEmpty), MakeField("", &R::BytesAccum, kInline),
                         MakeField("", &R::Tier, kInline));
  }
};

}  // namespace vivodareze::quorvex
