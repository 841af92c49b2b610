// Document revisions: 64-bit numbers that the server shows as short texts in
// its own base-64 alphabet.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"
#include "trenbin/slice.h"

namespace vivodareze::quorvex {

// The text form: base 64 over "-_A-Za-z0-9", most significant digit first,
// no leading zero digits; 0 is the empty text.
std::string RevisionText(uint64_t v);
// Reads a text form; a byte outside the alphabet counts as 0; modulo 2^64.
uint64_t RevisionFromText(std::string_view text);

// A revision, kept in its text form so that records carry it as the JSON
// string and binary String the server uses.
struct RevisionUInt64 : record::TextType {
  RevisionUInt64() = default;
  explicit RevisionUInt64(uint64_t v) : TextType(RevisionText(v)) {}
  static RevisionUInt64 FromText(std::string_view text) { return RevisionUInt64(RevisionFromText(text)); }
  uint64_t Value() const { return RevisionFromText(value); }

  // "\"<text>\"".
  Result<std::string> MarshalJSON() const;
  // Fewer than 3 bytes give 0; otherwise the bytes between the first and
  // the last are read as a text form. Never fails.
  Result<void> UnmarshalJSON(std::string_view data);
  Result<trenbin::OwnedSlice> MarshalTBin() const;
  // The value must be a String.
  Result<void> UnmarshalTBin(trenbin::Slice s);
};

using Revisions = std::vector<RevisionUInt64>;
// The lower and the upper end of a range.
using RevisionMinMax = std::vector<RevisionUInt64>;

struct RevisionTreeNode {
  uint64_t Hash = 0, Count = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("hash", &RevisionTreeNode::Hash),
                         record::MakeField("count", &RevisionTreeNode::Count));
  }
};

struct RevisionTree {
  int Version = 0, MaxDepth = 0;
  RevisionUInt64 RangeMin, RangeMax, InitialRangeMin;
  uint64_t Count = 0, Hash = 0;
  std::vector<RevisionTreeNode> Nodes;
  static constexpr auto Fields() {
    using R = RevisionTree;
    return record::Table(record::MakeField("version", &R::Version), record::MakeField("maxDepth", &R::MaxDepth),
                         record::MakeField("rangeMin", &R::RangeMin), record::MakeField("rangeMax", &R::RangeMax),
                         record::MakeField("initialRangeMin", &R::InitialRangeMin), record::MakeField("count", &R::Count),
                         record::MakeField("hash", &R::Hash), record::MakeField("nodes", &R::Nodes));
  }
};

struct RevisionRanges {
  std::vector<Revisions> Ranges;
  RevisionUInt64 Resume;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("ranges", &RevisionRanges::Ranges),
                         record::MakeField("resume", &RevisionRanges::Resume));
  }
};

}  // namespace vivodareze::quorvex
