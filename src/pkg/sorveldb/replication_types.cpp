/*
 * Orders log positions as numbers and keys as bytes, and searches chunk lists with those orders.
 * Tick::Compare parses both sides first, so "9" comes before "10", which a text comparison would
 * reverse. The list searches build on KeysChunk::Compare and Overlaps.
 */
#include "pkg/sorveldb/replication_types.h"

#include <charconv>

#include "platform/json/peer_text.h"

namespace vivodareze::sorveldb {

Result<int64_t> Tick::Parse() const {
  int64_t value = 0;
  const char* end = text_.data() + text_.size();
  auto [ptr, ec] = std::from_chars(text_.data(), end, value, 10);
  // from_chars stops at the first character it cannot use, so "12x" yields 12 without an error;
  // comparing ptr with end is what refuses it.
  if (text_.empty() || ec != std::errc() || ptr != end) {
    return Failure(Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", json::PeerText(text_)));
  }
  return value;
}

Result<int> Tick::Compare(const Tick& other) const {
  auto a = Parse();
  if (!a) return Failure(a.error());
  auto b = other.Parse();
  if (!b) return Failure(b.error());
  if (*a < *b) return 1;
  if (*a > *b) return -1;
  return 0;
}

int KeysChunk::Compare(const std::string& key) const {
  if (key < Low) return -1;
  if (key > High) return 1;
  return 0;
}

bool KeysChunk::Overlaps(const KeysChunk& other) const {
  // Both directions are needed: a..z has neither end inside b..d, yet b lies inside a..z.
  return Compare(other.Low) == 0 || Compare(other.High) == 0 || other.Compare(Low) == 0 || other.Compare(High) == 0;
}

std::optional<KeysChunk> KeysChunkList::ContainsKey(const std::string& key) const {
  for (const KeysChunk& c : *this) {
    int cmp = c.Compare(key);
    if (cmp < 0) return std::nullopt;
    if (cmp == 0) return c;
  }
  return std::nullopt;
}

std::pair<std::vector<KeysChunk>, std::vector<size_t>> KeysChunkList::ContainsChunk(const KeysChunk& chunk) const {
  std::pair<std::vector<KeysChunk>, std::vector<size_t>> out;
  for (size_t i = 0; i < size(); i++) {
    if ((*this)[i].Overlaps(chunk)) {
      out.first.push_back((*this)[i]);
      out.second.push_back(i);
    } else if (!out.first.empty()) {
      break;
    }
  }
  return out;
}

}  // namespace vivodareze::sorveldb
