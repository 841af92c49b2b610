#include "tasks/statemachine/header.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/bigbuf/large_texts.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/jsonscan/blocks.h"
#include "platform/jsonscan/reader.h"
#include "platform/jsonscan/scanner.h"
#include "platform/jsonscan/string_end.h"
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
  return jsonscan::AppendUnescaped(std::string_view(*encodedMsg).substr(chunk_offset, chunk_length), out,
                                   chunk_text_bound);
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

// Where a member lies in the message: its views point into the text.
void Locate(const std::string& text, const jsonscan::Field& f, size_t& offset, size_t& length) {
  offset = static_cast<size_t>(f.raw.data() - text.data());
  length = f.raw.size();
}

// Reads the header from the members found, `find` answering the member of
// a name (or null).
template <class Find>
Result<void> ReadMessage(const std::string& text, const Find& find, HeaderMessage& h) {
  VZ_TRY(json::ReadFoundMembers(
      [&](std::string_view key) -> std::optional<std::string_view> {
        const jsonscan::Field* f = find(key);
        if (f == nullptr) return std::nullopt;
        return f->raw;
      },
      h));
  if (const jsonscan::Field* chunk = find("dataChunk"); chunk && chunk->kind != jsonscan::FieldKind::kNull) {
    // Only where the piece lies is noted; AppendChunk decodes it.
    if (chunk->kind != jsonscan::FieldKind::kString) {
      return Failure(New("cannot read JSON key \"dataChunk\": expected a string"));
    }
    Locate(text, *chunk, h.chunk_offset, h.chunk_length);
    h.chunk_text_bound = h.chunk_length - 2;
  }
  // Only where the body lies is noted; it is read by its own type later.
  if (const jsonscan::Field* data = find("data"); data && data->kind != jsonscan::FieldKind::kNull) {
    Locate(text, *data, h.data_offset, h.data_length);
  }
  return Ok();
}

// Messages from this size on may be a chunk whose piece is read in one pass.
constexpr size_t kLongMessage = size_t{64} << 10;

// The members of a message that is one object of flat members (texts,
// numbers, literals) written without escapes in their names, as a chunk of
// a split body is: walked member by member, the first "dataChunk" looked at
// in one pass (jsonscan::SkipString) instead of being framed, checked for
// UTF-8 and walked, each a pass of its own over tens of MiB. Null for any other
// message, and wherever the text is at fault: the data path's reader then
// reads the message, and words the fault. What this accepts that reader
// accepts too, with the same members; it is stricter only past the last
// member that reader looks for. An absent member's raw is empty.
struct FlatMembers {
  std::vector<jsonscan::Field> found;
  // The text bound of the piece looked at in one pass (SkippedString's),
  // when it is the "dataChunk" found.
  std::optional<size_t> chunk_text_bound;
};
std::optional<FlatMembers> ReadFlatMembers(const std::string& text) {
  const std::vector<std::string>& names = MessageKeys();
  const size_t chunk_index = names.size() - 2;  // "dataChunk"
  std::vector<jsonscan::Field> found(names.size());
  std::vector<bool> present(names.size());
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  jsonscan::Scanner s(begin, end, 1);
  if (!s.Take('{')) return std::nullopt;
  const char* piece = nullptr;  // the piece read in one pass, and its end
  const char* piece_end = nullptr;
  size_t chunk_text_bound = 0;
  if (!s.Take('}')) {
    for (;;) {
      if (s.Peek() != '"') return std::nullopt;
      const char* key = s.pos();
      bool escaped = false;
      if (!s.String(&escaped) || escaped) return std::nullopt;
      const std::string_view name(key + 1, static_cast<size_t>(s.pos() - key - 2));
      if (!s.Take(':')) return std::nullopt;
      size_t index = names.size();
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
          index = i;
          break;
        }
      }
      const char c = s.Peek();
      if (c == '{' || c == '[') return std::nullopt;
      const char* value = s.pos();
      jsonscan::FieldKind kind = jsonscan::FieldKind::kString;
      if (c == '"' && index == chunk_index && piece == nullptr) {
        const jsonscan::SkippedString skipped = jsonscan::SkipString(value, end);
        if (skipped.next == nullptr) return std::nullopt;
        piece = value;
        piece_end = skipped.next;
        chunk_text_bound = skipped.text_bound;
        s.MoveTo(piece_end);
      } else if (!s.Value(1, &kind, &escaped)) {
        return std::nullopt;
      }
      if (index != names.size() && !present[index]) {
        present[index] = true;
        found[index].kind = kind;
        found[index].raw = std::string_view(value, static_cast<size_t>(s.pos() - value));
      }
      if (s.Take(',')) continue;
      if (s.Take('}')) break;
      return std::nullopt;
    }
  }
  s.SkipSpace();
  if (s.pos() != end) return std::nullopt;
  // The piece's text was checked for UTF-8 as it was read; the rest here.
  auto utf8 = [](const char* from, const char* to) {
    return jsonscan::IsASCII(from, to) || simdjson::validate_utf8(from, static_cast<size_t>(to - from));
  };
  if (piece == nullptr ? !utf8(begin, end) : !utf8(begin, piece) || !utf8(piece_end, end)) return std::nullopt;
  FlatMembers members{.found = std::move(found)};
  // A "dataChunk" before it that was no string is the one read.
  if (piece != nullptr && members.found[chunk_index].raw.data() == piece) members.chunk_text_bound = chunk_text_bound;
  return members;
}

}  // namespace

Result<HeaderMessage> CreateHeaderMessage(std::shared_ptr<const std::string> raw) {
  HeaderMessage h;
  if (!raw) return Failure(New("empty message"));
  const std::string& text = *raw;
  if (text.size() >= kLongMessage) {
    if (auto members = ReadFlatMembers(text)) {
      const std::vector<std::string>& names = MessageKeys();
      auto find = [&](std::string_view key) -> const jsonscan::Field* {
        for (size_t i = 0; i < names.size(); ++i) {
          if (names[i] == key) return members->found[i].raw.empty() ? nullptr : &members->found[i];
        }
        return nullptr;
      };
      VZ_TRY(ReadMessage(text, find, h));
      if (members->chunk_text_bound) h.chunk_text_bound = *members->chunk_text_bound;
      h.encodedMsg = std::move(raw);
      return h;
    }
  }
  size_t messages = 0;
  // Read where it stands when the buffer has room past the text.
  auto read = jsonscan::ReadAllPadded(text, text.capacity(),
                                      {.framing = jsonscan::Framing::kStream,
                                       .fields = MessageKeys(),
                                       .max_document_bytes = std::max<size_t>(text.size(), 1),
                                       .decode_strings = false},
                                      [&](const jsonscan::Document& doc) -> Result<void> {
                                        if (++messages > 1) return Failure(New("more than one JSON object in a message"));
                                        return ReadMessage(text, [&doc](std::string_view key) { return doc.Find(key); }, h);
                                      });
  if (!read) return Failure(read.error());
  if (messages == 0) return Failure(New("no JSON object in the message"));
  h.encodedMsg = std::move(raw);
  return h;
}

}  // namespace vivodareze::tasks::statemachine
