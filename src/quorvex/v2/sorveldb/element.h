// One reply object of the document operations, read without building a tree:
// only its identity ("_key", "_id", "_rev"), its error members and its "old"
// and "new" members are looked at, the latter kept as their exact text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quorvex/v2/connection/decoder.h"
#include "quorvex/v2/sorveldb/document_records.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::sorveldb {

}  // namespace vivodareze::quorvex::v2::sorveldb

namespace vivodareze::jsonscan {
class Document;
class Pull;
class Reader;
struct ReaderOptions;
}  // namespace vivodareze::jsonscan

namespace vivodareze::quorvex::v2::sorveldb {

struct Element {
  DocumentMeta meta;
  shared::ResponseStruct envelope;
  std::string old_raw;  // "" when absent or null
  std::string new_raw;
  bool seen = false;

  // Reads one JSON object.
  Result<void> Scan(std::string_view json);
  // Takes the members from a document the data-path reader found, read with
  // ElementReaderOptions().
  Result<void> From(const jsonscan::Document& d);
  // Copies identity and envelope out and decodes "old" and "new" into the
  // targets that want them (a none target skips its member).
  Result<void> Fill(DocumentMeta& m, shared::ResponseStruct& e, const connection::Target& old_target,
                    const connection::Target& new_target) const;
};

// The members an Element reads, for readers that scan many of them.
const jsonscan::ReaderOptions& ElementReaderOptions(bool array);

// Reads the members of a document found with ElementReaderOptions(): the
// identity into `meta` (when null, only the members' kinds are checked), the
// error members into `envelope`, the exact texts of "old" and "new" (empty
// when absent or null; views into the document).
Result<void> ReadElement(const jsonscan::Document& d, DocumentMeta* meta, shared::ResponseStruct& envelope,
                         std::string_view& old_raw, std::string_view& new_raw);

namespace internal {
inline connection::Target ElementTarget(Element& e) {
  return connection::Target{[&e](std::string_view json) { return e.Scan(json); }};
}
}  // namespace internal

}  // namespace vivodareze::quorvex::v2::sorveldb
