#include "tasks/statemachine/header.h"

#include <simdjson.h>

#include <cctype>

#include "platform/json/writer.h"
#include "platform/jsonscan/unescape.h"
#include "platform/strings/fold.h"

namespace vivodareze::tasks::statemachine {

Result<void> WriteHeaderFields(json::Writer& w, const HeaderMessage& h) {
  auto ts = h.Timestamp.Format();
  if (!ts) return Failure(ts.error());
  w.Key("version");
  w.String(h.MessageVersion);
  w.Key("ts");
  w.String(*ts);
  w.Key("counter");
  w.Int(h.Counter);
  w.Key("sender");
  w.String(h.SenderID);
  w.Key("sender-state");
  w.Int(h.SenderState);
  if (!h.ActionID.empty()) {
    w.Key("action");
    w.String(h.ActionID);
  }
  if (h.Command != 0) {
    w.Key("command");
    w.Int(h.Command);
  }
  if (h.Type != 0) {
    w.Key("type");
    w.Int(h.Type);
  }
  if (!h.ReceiverID.empty()) {
    w.Key("receiver");
    w.String(h.ReceiverID);
  }
  if (h.LastPart) {
    w.Key("lastPart");
    w.Bool(true);
  }
  if (h.Index != 0) {
    w.Key("index");
    w.Int(h.Index);
  }
  if (h.HasMore) {
    w.Key("hasMore");
    w.Bool(true);
  }
  return Ok();
}

namespace {
// Room left after a large message's text, so that the reader of its
// envelope reads it where it stands instead of copying it to pad it.
constexpr size_t kReadRoom = simdjson::SIMDJSON_PADDING;
}  // namespace

namespace {

Result<std::string> Write(const HeaderMessage& h, std::string_view chunk, const DataBuilder* body, size_t* body_at) {
  json::Writer w;
  w.BeginObject();
  VZ_TRY(WriteHeaderFields(w, h));
  std::string out = w.Take();  // the object is still open
  // Sized once: a large chunk or body is not copied again by the string's
  // growth (escaping makes a chunk a little longer, rarely by much).
  if (!chunk.empty()) {
    out.reserve(out.size() + chunk.size() + chunk.size() / 16 + 32 + kReadRoom);
    out += ",\"dataChunk\":";
    json::AppendQuoted(out, chunk);
  }
  if (body) {
    out.reserve(out.size() + body->SizeHint() + 16 + kReadRoom);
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

// Keys match exactly, else regardless of ASCII letter case, as the JSON
// reader of records does.
bool KeyIs(std::string_view key, std::string_view want) { return strings::EqualFold(key, want); }

Error JSONError(simdjson::error_code code) { return New(simdjson::error_message(code)); }

Error WrongType(std::string_view key, simdjson::error_code code) {
  return Errorf("json: cannot read \"{}\": {}", key, simdjson::error_message(code));
}

// The ondemand parser keeps its buffers between messages; one per thread.
simdjson::ondemand::parser& Parser() {
  thread_local simdjson::ondemand::parser parser;
  return parser;
}

}  // namespace

Result<HeaderMessage> CreateHeaderMessage(std::shared_ptr<const std::string> raw) {
  HeaderMessage h;
  if (!raw) return Failure(New("empty message"));
  const std::string& text = *raw;
  // The reader needs padding after the text; copy only when the buffer has
  // no room for it.
  simdjson::padded_string copy;
  simdjson::padded_string_view input;
  if (text.capacity() >= text.size() + simdjson::SIMDJSON_PADDING) {
    input = simdjson::padded_string_view(text.data(), text.size(), text.capacity());
  } else {
    copy = simdjson::padded_string(text);
    input = copy;
  }
  simdjson::ondemand::document doc;
  if (auto err = Parser().iterate(input).get(doc)) return Failure(JSONError(err));
  simdjson::ondemand::object obj;
  if (auto err = doc.get_object().get(obj)) return Failure(JSONError(err));

  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return Failure(JSONError(err));
    simdjson::ondemand::value value;
    if (auto err = field.value().get(value)) return Failure(JSONError(err));
    bool is_null = false;
    if (auto err = value.is_null().get(is_null)) return Failure(JSONError(err));
    if (is_null) continue;
    auto read_string = [&](std::string& out) -> Error {
      std::string_view s;
      if (auto err = value.get_string().get(s)) return WrongType(key, err);
      out.assign(s);
      return {};
    };
    auto read_int = [&](int64_t& out) -> Error {
      if (auto err = value.get_int64().get(out)) return WrongType(key, err);
      return {};
    };
    auto read_bool = [&](bool& out) -> Error {
      if (auto err = value.get_bool().get(out)) return WrongType(key, err);
      return {};
    };
    Error err;
    if (KeyIs(key, "version")) {
      err = read_string(h.MessageVersion);
    } else if (KeyIs(key, "ts")) {
      std::string ts;
      err = read_string(ts);
      if (!err) {
        auto parsed = record::Timestamp::Parse(ts);
        if (!parsed) return Failure(parsed.error());
        h.Timestamp = *parsed;
      }
    } else if (KeyIs(key, "counter")) {
      err = read_int(h.Counter);
    } else if (KeyIs(key, "sender")) {
      err = read_string(h.SenderID);
    } else if (KeyIs(key, "sender-state")) {
      err = read_int(h.SenderState);
    } else if (KeyIs(key, "action")) {
      err = read_string(h.ActionID);
    } else if (KeyIs(key, "command")) {
      err = read_int(h.Command);
    } else if (KeyIs(key, "type")) {
      err = read_int(h.Type);
    } else if (KeyIs(key, "receiver")) {
      err = read_string(h.ReceiverID);
    } else if (KeyIs(key, "lastPart")) {
      err = read_bool(h.LastPart);
    } else if (KeyIs(key, "index")) {
      err = read_int(h.Index);
    } else if (KeyIs(key, "hasMore")) {
      err = read_bool(h.HasMore);
    } else if (KeyIs(key, "dataChunk")) {
      // Only where the piece lies is noted; AppendChunk decodes it.
      simdjson::ondemand::json_type type;
      if (auto e = value.type().get(type)) return Failure(JSONError(e));
      if (type != simdjson::ondemand::json_type::string) return Failure(WrongType(key, simdjson::INCORRECT_TYPE));
      std::string_view token = value.raw_json_token();
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
      h.chunk_offset = static_cast<size_t>(token.data() - input.data());
      h.chunk_length = token.size();
    } else if (KeyIs(key, "data")) {
      // Only where the body lies is noted; it is read by its own type later.
      std::string_view body;
      simdjson::ondemand::json_type type;
      if (auto e = value.type().get(type)) return Failure(JSONError(e));
      simdjson::error_code e = simdjson::SUCCESS;
      if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object o;
        e = value.get_object().get(o);
        if (!e) e = o.raw_json().get(body);
      } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array a;
        e = value.get_array().get(a);
        if (!e) e = a.raw_json().get(body);
      } else {
        body = value.raw_json_token();
      }
      if (e) return Failure(JSONError(e));
      while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back()))) body.remove_suffix(1);
      h.data_offset = static_cast<size_t>(body.data() - input.data());
      h.data_length = body.size();
    }
    // Other keys are skipped by the iteration itself.
    if (err) return Failure(err);
  }
  h.encodedMsg = std::move(raw);
  return h;
}

}  // namespace vivodareze::tasks::statemachine
