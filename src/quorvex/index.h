// The index handle: one index of one collection, as an answer of the server
// described it. The accessors read that snapshot without a request; Remove
// drops the index on the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/index_records.h"

namespace vivodareze::quorvex {

class Collection;
using CollectionPtr = std::shared_ptr<Collection>;

class Index {
 public:
  virtual ~Index() = default;

  // The optional booleans of the description answer false when absent.
  virtual bool CacheEnabled() const = 0;
  virtual bool Deduplicate() const = 0;
  virtual bool Estimates() const = 0;
  virtual int64_t ExpireAfter() const = 0;
  // The indexed attributes; empty for an inverted index (see
  // InvertedIndexOptions).
  virtual std::vector<std::string> Fields() const = 0;
  virtual bool GeoJSON() const = 0;
  // "<collection>/<identifier>".
  virtual std::string ID() const = 0;
  virtual bool InBackground() const = 0;
  // The definition of an inverted index; empty for the other kinds.
  virtual quorvex::InvertedIndexOptions InvertedIndexOptions() const = 0;
  virtual bool LegacyPolygons() const = 0;
  virtual int64_t MinLength() const = 0;
  // The identifier within the collection: the part of the ID after the "/".
  virtual std::string Name() const = 0;
  // Drops the index (DELETE, only 200 is success). The handle keeps
  // answering from its snapshot afterwards.
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual bool Sparse() const = 0;
  virtual std::vector<std::string> StoredValues() const = 0;
  virtual IndexType Type() const = 0;
  virtual bool Unique() const = 0;
  // The name the user gave the index.
  virtual std::string UserName() const = 0;
};
using IndexPtr = std::shared_ptr<Index>;

// The client's type of the server's "type": exact texts only; "geo1" and
// "geo2" are "geo". Anything else is the invalid-argument error "unknown
// index type".
Result<IndexType> IndexStringToType(std::string_view text);

// Handles of an answer's description. Both check, in this order: an "id"
// that is not empty ("id is empty"), one that is two parts around one "/"
// ("id must be `collection/name`"), a collection ("col is nil"), a known
// type.
Result<IndexPtr> NewIndex(CollectionPtr col, const IndexData& data);
// The handle's plain description holds the inverted one's id, type, name,
// background and newly-created flags and error members; the rest of the
// definition is read through InvertedIndexOptions.
Result<IndexPtr> NewInvertedIndex(CollectionPtr col, const InvertedIndexData& data);
// A handle of one description given as JSON text: an "inverted" one is read
// as InvertedIndexData, every other as IndexData.
Result<IndexPtr> NewIndexFromMap(std::string_view json_text, CollectionPtr col);

}  // namespace vivodareze::quorvex
