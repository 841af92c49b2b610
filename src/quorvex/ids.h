// Small value types shared by many calls: document identifiers, the metadata
// the database answers for written documents, and the wire protocols a
// connection speaks.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "platform/runtime/error.h"

namespace vivodareze::quorvex {

// "collection/key"; each part may be percent-escaped as a path segment.
struct DocumentID : record::TextType {
  using TextType::TextType;

  bool IsEmpty() const { return value.empty(); }
  // The checks, in order: not empty, exactly two parts, neither part empty.
  Error Validate() const;
  // No error for the empty identifier, otherwise Validate.
  Error ValidateOrEmpty() const;
  // The part before the first "/" (the whole text without one), unescaped.
  std::string Collection() const;
  // The second part, unescaped, when the text has exactly two parts; else "".
  std::string Key() const;
};

struct DocumentMeta {
  std::string Key;
  DocumentID ID;
  std::string Rev;
  std::string OldRev;

  static constexpr auto Fields() {
    using R = DocumentMeta;
    return record::Table(record::MakeField("_key", &R::Key, record::kOmitEmpty),
                         record::MakeField("_id", &R::ID, record::kOmitEmpty),
                         record::MakeField("_rev", &R::Rev, record::kOmitEmpty),
                         record::MakeField("_oldRev", &R::OldRev, record::kOmitEmpty));
  }
  friend bool operator==(const DocumentMeta&, const DocumentMeta&) = default;
};

struct DocumentMetaSlice : std::vector<DocumentMeta> {
  using std::vector<DocumentMeta>::vector;
  std::vector<std::string> Keys() const;
  std::vector<std::string> Revs() const;
  std::vector<DocumentID> IDs() const;
};

using Protocol = int;
inline constexpr Protocol ProtocolHTTP = 0;

struct ProtocolSet : std::vector<Protocol> {
  using std::vector<Protocol>::vector;
  bool Contains(Protocol p) const;
  bool ContainsAny(std::initializer_list<Protocol> ps) const;
};

}  // namespace vivodareze::quorvex
