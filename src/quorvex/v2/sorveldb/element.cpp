#include "quorvex/v2/sorveldb/element.h"

#include <charconv>

#include "platform/jsonscan/reader.h"

namespace vivodareze::quorvex::v2::sorveldb {

namespace {

enum FieldIndex { kKey, kID, kRev, kError, kCode, kErrorNum, kErrorMessage, kOld, kNew };

const jsonscan::ReaderOptions& Options() { return ElementReaderOptions(false); }

Result<void> Text(const jsonscan::Field* f, std::string& out, const char* name) {
  if (!f || f->kind == jsonscan::FieldKind::kNull) return Ok();
  if (f->kind != jsonscan::FieldKind::kString) return Failure(Errorf("cannot read JSON key \"{}\": expected a string", name));
  out.assign(f->text);
  return Ok();
}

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
  if (i == json.size() || json[i] != '{') return Failure(New("cannot read a document reply that is not an object"));
  auto r = jsonscan::ReadAll(json, Options(), [&](const jsonscan::Document& d) { return From(d); });
  if (!r) return Failure(r.error());
  return Ok();
}

Result<void> Element::From(const jsonscan::Document& d) {
  seen = true;
  std::string key, id, rev;
  if (auto x = Text(d.field(kKey), key, "_key"); !x) return x;
  if (auto x = Text(d.field(kID), id, "_id"); !x) return x;
  if (auto x = Text(d.field(kRev), rev, "_rev"); !x) return x;
  if (!key.empty()) meta.Key = std::move(key);
  if (!id.empty()) meta.ID = std::move(id);
  if (!rev.empty()) meta.Rev = std::move(rev);
  if (const auto* f = d.field(kError); f && f->kind == jsonscan::FieldKind::kBool) envelope.Error = f->raw == "true";
  if (auto x = Integer(d.field(kCode), envelope.Code, "code"); !x) return x;
  if (auto x = Integer(d.field(kErrorNum), envelope.ErrorNum, "errorNum"); !x) return x;
  if (const auto* f = d.field(kErrorMessage); f && f->kind == jsonscan::FieldKind::kString) {
    envelope.ErrorMessage = std::string(f->text);
  }
  if (const auto* f = d.field(kOld); f && f->kind != jsonscan::FieldKind::kNull) old_raw.assign(f->raw);
  if (const auto* f = d.field(kNew); f && f->kind != jsonscan::FieldKind::kNull) new_raw.assign(f->raw);
  return Ok();
}

Result<void> Element::Fill(DocumentMeta& m, shared::ResponseStruct& e, const connection::Target& old_target,
                           const connection::Target& new_target) const {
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
