/*
 * Routes JSON text to callers' targets: one text into several, into one that may be absent, or
 * held back for a later decode. Failures come back as Result values and end the work at once.
 * JSONReader needs a successful UnmarshalJSON before Read or HasMore can yield elements.
 */
#include "quorvex/v2/sorveldb/decoding.h"

#include <map>

#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::quorvex::v2::sorveldb {

Result<void> MultiUnmarshaller::UnmarshalJSON(std::string_view text) const {
  for (const auto& target : obj) {
    // Targets earlier in the list are already filled when a later one turns out to have no JSON
    // decoder.
    if (!target.json) return Failure(connection::ErrReaderOutputBytes);
    if (auto r = target.json(text); !r) return r;
  }
  return Ok();
}

Result<std::string> MultiUnmarshaller::MarshalJSON() const {
  std::map<std::string, std::string> merged;  // key to raw JSON value
  for (const auto& encode : encoders) {
    auto text = encode();
    if (!text) return Failure(text.error());
    auto value = json::Parse(*text);
    if (!value) return Failure(value.error());
    if (value->kind() != json::Kind::kObject) return Failure(New("cannot merge a JSON value that is not an object"));
    // The raw text is copied because the parsed value ends with this loop pass.
    for (const auto& m : value->members()) merged[m.key] = std::string(m.value.raw());
  }
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : merged) {
    w.Key(k);
    if (auto r = w.Raw(v); !r) return Failure(r.error());
  }
  w.EndObject();
  return w.Take();
}

Result<void> UnmarshalInto::UnmarshalJSON(std::string_view text) const {
  if (!obj) return Ok();
  // An engaged optional whose target has no JSON decoder is an error, unlike an empty optional,
  // which succeeds.
  if (!obj->json) return Failure(New("Unable to unmarshal into non ptr"));
  return obj->json(text);
}

Result<void> ByteDecoder::Unmarshal(const connection::Target& target) const {
  return connection::JSONDecoder().Decode(data, target);
}

Result<void> JSONReader::UnmarshalJSON(std::string_view text) {
  if (auto r = array_.UnmarshalJSON(text); !r) return r;
  // Set only after the array took the text, so a failed first call still reads as empty.
  kept_ = true;
  return Ok();
}

Result<void> JSONReader::Read(const connection::Target& target) {
  if (!kept_ || !array_.More()) return Failure(ErrEOF);
  return array_.Unmarshal(target);
}

bool JSONReader::HasMore() { return kept_ && array_.More(); }

}  // namespace vivodareze::quorvex::v2::sorveldb
