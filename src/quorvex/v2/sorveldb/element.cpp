/*
 * Turns one reply object into identity, error members and the raw texts of "old" and "new". Text
 * enters through Scan, an already found document through From, and both end in ReadElement. Reads
 * into the same Element merge, since an absent member leaves the earlier value standing. Fill
 * comes last: it copies out what was kept and decodes the raw texts.
 */
#include "quorvex/v2/sorveldb/element.h"

#include <charconv>

#include "platform/jsonscan/reader.h"

namespace vivodareze::quorvex::v2::sorveldb {

namespace {

// Used as indexes into d.field(), so the order must match both name lists in ElementReaderOptions:
// kCode is 4, and "code" is the fifth name.
enum FieldIndex { kKey, kID, kRev, kError, kCode, kErrorNum, kErrorMessage, kOld, kNew };

const jsonscan::ReaderOptions& Options() { return ElementReaderOptions(false); }

// Absent or null succeeds and leaves `out` as it was. The whole text must be consumed: "12" gives
// 12, "1.5" stops at the point and fails, and a value beyond int64_t fails through ec.
Result<void> Integer(const jsonscan::Field* f, std::optional<int64_t>& out, const char* name) {
  if (!f || f->kind == jsonscan::FieldKind::kNull) return Ok();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(f->raw.data(), f->raw.data() + f->raw.size(), v);
  if (f->kind != jsonscan::FieldKind::kNumber || ec != std::errc() || ptr != f->raw.data() + f->raw.size()) {
    return Failure(Errorf("cannot read JSON key \"{}\": expected an integer", name));
  }
  out = v;
  return Ok();
}

}  // namespace

const jsonscan::ReaderOptions& ElementReaderOptions(bool array) {
  static const jsonscan::ReaderOptions stream{
      .framing = jsonscan::Framing::kStream,
      .fields = {"_key", "_id", "_rev", "error", "code", "errorNum", "errorMessage", "old", "new"}};
  static const jsonscan::ReaderOptions in_array{
      .framing = jsonscan::Framing::kArray,
      .fields = {"_key", "_id", "_rev", "error", "code", "errorNum", "errorMessage", "old", "new"}};
  return array ? in_array : stream;
}

Result<void> Element::Scan(std::string_view json) {
  size_t i = 0;
  while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t')) ++i;
  // Blank-only input ends with i at the size and fails here too, as an array or a bare number
  // does.
  if (i == json.size() || json[i] != '{') return Failure(New("cannot read a document reply that is not an object"));
  auto r = jsonscan::ReadAll(json, Options(), [&](const jsonscan::Document& d) { return From(d); });
  if (!r) return Failure(r.error());
  return Ok();
}

Result<void> ReadElement(const jsonscan::Document& d, DocumentMeta* meta, shared::ResponseStruct& envelope,
                         std::string_view& old_raw, std::string_view& new_raw) {
  // The identity is taken only once all three members proved to be texts.
  for (auto [i, name] : {std::pair{kKey, "_key"}, std::pair{kID, "_id"}, std::pair{kRev, "_rev"}}) {
    const auto* f = d.field(i);
    if (f && f->kind != jsonscan::FieldKind::kNull && f->kind != jsonscan::FieldKind::kString) {
      return Failure(Errorf("cannot read JSON key \"{}\": expected a string", name));
    }
  }
  if (meta) {
    for (auto [i, text] : {std::pair{kKey, &meta->Key}, std::pair{kID, &meta->ID}, std::pair{kRev, &meta->Rev}}) {
      // An empty text counts as absent, so it never overwrites what `meta` already holds.
      if (const auto* f = d.field(i); f && f->kind == jsonscan::FieldKind::kString && !f->text.empty()) {
        text->assign(f->text);
      }
    }
  }
  // A kind other than bool is passed over here, whereas a "code" or "errorNum" that is no integer
  // fails the read.
  if (const auto* f = d.field(kError); f && f->kind == jsonscan::FieldKind::kBool) envelope.Error = f->raw == "true";
  if (auto x = Integer(d.field(kCode), envelope.Code, "code"); !x) return x;
  if (auto x = Integer(d.field(kErrorNum), envelope.ErrorNum, "errorNum"); !x) return x;
  if (const auto* f = d.field(kErrorMessage); f && f->kind == jsonscan::FieldKind::kString) {
    envelope.ErrorMessage = std::string(f->text);
  }
  if (const auto* f = d.field(kOld); f && f->kind != jsonscan::FieldKind::kNull) old_raw = f->raw;
  if (const auto* f = d.field(kNew); f && f->kind != jsonscan::FieldKind::kNull) new_raw = f->raw;
  return Ok();
}

Result<void> Element::From(const jsonscan::Document& d) {
  // Set before reading, so it also holds for an element whose read fails.
  seen = true;
  DocumentMeta read;
  std::string_view old_text, new_text;
  // The envelope is written directly and may be partly filled on failure; identity and raw texts
  // change only after success.
  if (auto x = ReadElement(d, &read, envelope, old_text, new_text); !x) return x;
  if (!read.Key.empty()) meta.Key = std::move(read.Key);
  if (!read.ID.empty()) meta.ID = std::move(read.ID);
  if (!read.Rev.empty()) meta.Rev = std::move(read.Rev);
  // The views point into the document, so the text is copied to outlive it.
  if (!old_text.empty()) old_raw.assign(old_text);
  if (!new_text.empty()) new_raw.assign(new_text);
  return Ok();
}

Result<void> Element::Fill(DocumentMeta& m, shared::ResponseStruct& e, const connection::Target& old_target,
                           const connection::Target& new_target) const {
  // Assigned before any decoding, so the caller has identity and envelope even when "old" or "new"
  // fails to decode.
  m = meta;
  e = envelope;
  if (!old_raw.empty() && !old_target.none()) {
    if (!old_target.json) return Failure(New("Unable to unmarshal into non ptr"));
    if (auto r = old_target.json(old_raw); !r) return r;
  }
  if (!new_raw.empty() && !new_target.none()) {
    if (!new_target.json) return Failure(New("Unable to unmarshal into non ptr"));
    if (auto r = new_target.json(new_raw); !r) return r;
  }
  return Ok();
}

}  // namespace vivodareze::quorvex::v2::sorveldb
