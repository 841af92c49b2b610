#include "tasks/statemachine/header.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/bigbuf/large_texts.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/jsonscan/reader.h"
#include "platform/jsonscan/unescape.h"

namespace vivodareze::tasks::statemachine {

Result<void> WriteHeaderFields(json::Writer& w, const HeaderMessage& h) { return json::WriteMembers(w, h); }

namespace {
// Room left after a large message's text, so that the reader of its
// envelope reads it where it stands instead of copying it to pad it.
constexpr size_t kReadRoom = jsonscan::kReadPadding;
}  // namespace

namespace {

Result<std::string> Write(const HeaderMessage& h, std::string_view chunk, const DataBuilder* body, size_t* body_at) {
  json::Writer w;
  w.BeginObject();
  VZ_TRY(WriteHeaderFields(w, h));
  std::string out = w.Take();  // the object is still open
  // Sized once: a large chunk or body is not copied again by the string's
  // growth. A chunk's escaped length is counted first: a margin would be
  // too small for a JSON body full of quotes (doubling the buffer) and too
  // large for a plain one, and the queue holds the chunk as it is sized.
  const size_t quoted = chunk.empty() ? 0 : json::QuotedLength(chunk);
  const size_t need = out.size() + (chunk.empty() ? 0 : quoted + 16) + (body ? body->SizeHint() + 16 : 0) + kReadRoom;
  if (need >= bigbuf::LargeTexts().Limits().min_block) {
    // A large text goes into a block an earlier one left, whose pages are
    // in memory already.
    std::string large = bigbuf::LargeTexts().Take(need);
    large += out;
    out = std::move(large);
  } else {
    out.reserve(need);
  }
  if (!chunk.empty()) {
    out += ",\"dataChunk\":";
    json::AppendQuoted(out, chunk);
  }
  if (body) {
    out += ",\"data\":";
    if (body_at) *body_at = out.size();
    VZ_TRY(body->AppendJSON(out));
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> WriteMessage(const HeaderMessage& h, const DataBuilder* body, size_t* body_at) {
  return Write(h, h.DataChunk, body, body_at);
}

Result<std::string> WriteChunkMessage(const HeaderMessage& h, std::string_view chunk) {
  return Write(h, chunk, nullptr, nullptr);
}

std::string_view HeaderMessage::RawData() const {
  if (!encodedMsg || data_length == 0) return {};
  return std::string_view(*encodedMsg).substr(data_offset, data_length);
}

Result<void> HeaderMessage::AppendChunk(std::string& out) const {
  if (!DataChunk.empty() || chunk_length == 0 || !encodedMsg) {
    out += DataChunk;
    return Ok();
  }
  return jsonscan::AppendUnescaped(std::string_view(*encodedMsg).substr(chunk_offset, chunk_length), out);
}

Result<void> HeaderMessage::DecodeControlMessage(DataBuilder& body) const {
  std::string_view data = RawData();
  if (data.empty() || data == "null") return Ok();
  return body.ReadJSON(data);
}

namespace {

// The members read from a message: the header's fields, then where the
// piece of a split body and the whole body lie.
const std::vector<std::string>& MessageKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    record::ForEachKey<HeaderMessage>([&](std::string_view key) { k.emplace_back(key); });
    k.emplace_back("dataChunk");
    k.emplace_back("data");
    return k;
  }();
  return keys;
}

// Where a member lies in the message.
void Locate(const jsonscan::Document& doc, const jsonscan::Field& f, size_t& offset, size_t& length) {
  offset = static_cast<size_t>(doc.offset()) + static_cast<size_t>(f.raw.data() - doc.raw().data());
  length = f.raw.size();
}

Result<void> ReadMessage(const jsonscan::Document& doc, HeaderMessage& h) {
  VZ_TRY(json::ReadFoundMembers(
      [&](std::string_view key) -> std::optional<std::string_view> {
        const jsonscan::Field* f = doc.Find(key);
        if (f == nullptr) return std::nullopt;
        return f->raw;
      },
      h));
  if (const jsonscan::Field* chunk = doc.Find("dataChunk"); chunk && chunk->kind != jsonscan::FieldKind::kNull) {
    // Only where the piece lies is noted; AppendChunk decodes it.
    if (chunk->kind != jsonscan::FieldKind::kString) {
      return Failure(New("cannot read JSON key \"dataChunk\": expected a string"));
    }
    Locate(doc, *chunk, h.chunk_offset, h.chunk_length);
  }
  // Only where the body lies is noted; it is read by its own type later.
  if (const jsonscan::Field* data = doc.Find("data"); data && data->kind != jsonscan::FieldKind::kNull) {
    Locate(doc, *data, h.data_offset, h.data_length);
  }
  return Ok();
}

}  // namespace

Result<HeaderMessage> CreateHeaderMessage(std::shared_ptr<const std::string> raw) {
  HeaderMessage h;
  if (!raw) return Failure(New("empty message"));
  const std::string& text = *raw;
  size_t messages = 0;
  // Read where it stands when the buffer has room past the text.
  auto read = jsonscan::ReadAllPadded(text, text.capacity(),
                                      {.framing = jsonscan::Framing::kStream,
                                       .fields = MessageKeys(),
                                       .max_document_bytes = std::max<size_t>(text.size(), 1),
                                       .decode_strings = false},
                                      [&](const jsonscan::Document& doc) -> Result<void> {
                                        if (++messages > 1) return Failure(New("more than one JSON object in a message"));
                                        return ReadMessage(doc, h);
                                      });
  if (!read) return Failure(read.error());
  if (messages == 0) return Failure(New("no JSON object in the message"));
  h.encodedMsg = std::move(raw);
  return h;
}

}  // namespace vivodareze::tasks::statemachine
