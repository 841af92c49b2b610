// JSON of the shard protocol's bodies.
#include <simdjson.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/record/timestamp.h"
#include "platform/strings/fold.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/data_bodies.h"

namespace vivodareze::tasks::shard {

template <class Self, int64_t kCode>
Result<void> TableBody<Self, kCode>::AppendJSON(std::string& out) const {
  auto text = json::Write(static_cast<const Self&>(*this));
  if (!text) return Failure(text.error());
  out += *text;
  return Ok();
}

template <class Self, int64_t kCode>
Result<void> TableBody<Self, kCode>::ReadJSON(std::string_view json) {
  return json::Read(json, static_cast<Self&>(*this));
}

template class TableBody<IncrementalSyncRequestMessage, kStartIncrementalSync>;
template class TableBody<ChunkKeysRequestMessage, kSendKeysOfChunk>;
template class TableBody<AllDocumentsRequestMessage, kSendAllDocsOfChunk>;
template class TableBody<UpdateDocsRequestMessage, kSendSomeDocsOfChunk>;
template class TableBody<IncrementalSyncResponseMessage, kKeysChunks>;
template class TableBody<ChunkKeysResponseMessage, kChunkKeys>;
template class TableBody<DocumentsResponseMessage, kDocuments>;

size_t DocumentsResponseMessage::SizeHint() const {
  size_t n = 64;
  for (const auto& d : Documents) n += d.text.size() + 1;
  for (const auto& pair : KeyRevPairs) {
    n += 3;
    for (const auto& s : pair) n += s.size() + 3;
  }
  return n;
}

Result<void> DocumentsResponseMessage::AppendJSON(std::string& out) const {
  // The same text as the field table writes, without a text of its own
  // that would be copied into out afterwards.
  const size_t start = out.size();
  out.reserve(start + SizeHint());
  out += '{';
  bool more = false;
  if (!Documents.empty()) {
    out += R"("documents":[)";
    for (size_t i = 0; i < Documents.size(); ++i) {
      if (i > 0) out += ',';
      if (auto r = json::AppendRaw(out, Documents[i].text); !r) {
        out.resize(start);
        return Failure(Wrapf(r.error(), "document {} of the answer", i));
      }
    }
    out += ']';
    more = true;
  }
  if (!KeyRevPairs.empty()) {
    if (more) out += ',';
    out += R"("keyRevs":[)";
    for (size_t i = 0; i < KeyRevPairs.size(); ++i) {
      if (i > 0) out += ',';
      out += '[';
      for (size_t j = 0; j < KeyRevPairs[i].size(); ++j) {
        if (j > 0) out += ',';
        json::AppendQuoted(out, KeyRevPairs[i][j]);
      }
      out += ']';
    }
    out += ']';
    more = true;
  }
  if (ChunkSize != 0) {
    if (more) out += ',';
    out += R"("chunkSize":)";
    out += std::to_string(ChunkSize);
  }
  out += '}';
  return Ok();
}

namespace {

// Body readers keep their buffers between messages. They are lent from a
// short free list, not kept per thread: a thread-local object with a
// destructor is filed in the C library's per-thread exit list, which the
// leak checker reports for the shared executor's threads that are still
// alive when the process exits; and a worker's hundreds of task threads
// would each keep a reader sized to the largest message it ever read.
class ParserLease {
 public:
  ParserLease() {
    std::lock_guard lock(Pool().mu);
    if (!Pool().idle.empty()) {
      parser_ = std::move(Pool().idle.back());
      Pool().idle.pop_back();
    }
    if (!parser_) parser_ = std::make_unique<simdjson::ondemand::parser>();
  }
  ~ParserLease() {
    std::lock_guard lock(Pool().mu);
    if (Pool().idle.size() < kMaxIdle) Pool().idle.push_back(std::move(parser_));
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  simdjson::ondemand::parser& operator*() { return *parser_; }

 private:
  static constexpr size_t kMaxIdle = 16;
  struct Idle {
    std::mutex mu;
    std::vector<std::unique_ptr<simdjson::ondemand::parser>> idle;
  };
  // Never destroyed: a reader may still return its parser while the
  // process's statics are torn down.
  static Idle& Pool() {
    static Idle* pool = new Idle;
    return *pool;
  }

  std::unique_ptr<simdjson::ondemand::parser> parser_;
};

Error JSONError(std::string_view key, simdjson::error_code code) {
  if (key.empty()) return Errorf("cannot read JSON: {}", simdjson::error_message(code));
  return Errorf("cannot read JSON key \"{}\": {}", key, simdjson::error_message(code));
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The exact text of one value, checked as far as its kind needs: an object
// or a list up to its matching bracket, a scalar read whole.
simdjson::error_code RawText(simdjson::ondemand::value& v, std::string& out) {
  simdjson::ondemand::json_type type;
  if (auto e = v.type().get(type)) return e;
  std::string_view raw;
  switch (type) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      if (auto e = o.raw_json().get(raw)) return e;
      break;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      if (auto e = a.raw_json().get(raw)) return e;
      break;
    }
    case simdjson::ondemand::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      out.clear();
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view unused;
      raw = v.raw_json_token();
      if (auto e = v.get_string().get(unused)) return e;
      break;
    }
    case simdjson::ondemand::json_type::number: {
      raw = v.raw_json_token();
      simdjson::ondemand::number unused;
      if (auto e = v.get_number().get(unused)) return e;
      break;
    }
    case simdjson::ondemand::json_type::boolean: {
      raw = v.raw_json_token();
      bool unused = false;
      if (auto e = v.get_bool().get(unused)) return e;
      break;
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
  out.assign(TrimRight(raw));
  return simdjson::SUCCESS;
}

// Calls each(item) for every item of a list; a null list leaves the member
// it stands for alone (present is false, each is not called).
template <class Each>
simdjson::error_code ForEachItem(simdjson::ondemand::value& v, bool& present, Each&& each) {
  bool is_null = false;
  if (auto e = v.is_null().get(is_null)) return e;
  present = !is_null;
  if (is_null) return simdjson::SUCCESS;
  simdjson::ondemand::array list;
  if (auto e = v.get_array().get(list)) return e;
  for (auto item : list) {
    simdjson::ondemand::value iv;
    if (auto e = item.get(iv)) return e;
    if (auto e = each(iv)) return e;
  }
  return simdjson::SUCCESS;
}

}  // namespace

Result<void> DocumentsResponseMessage::ReadJSON(std::string_view json) { return ReadJSONWithRoom(json, 0); }

Result<void> DocumentsResponseMessage::ReadJSONWithRoom(std::string_view json, size_t room) {
  // The parser needs room past the text: read where the text stands when
  // its buffer has it, else from a copy (which still costs less than a tree
  // of every member of every document).
  simdjson::padded_string copy;
  simdjson::padded_string_view text;
  if (room >= simdjson::SIMDJSON_PADDING) {
    text = simdjson::padded_string_view(json.data(), json.size(), json.size() + room);
  } else {
    copy = simdjson::padded_string(json);
    text = copy;
  }
  ParserLease parser;
  simdjson::ondemand::document doc;
  if (auto e = (*parser).iterate(text).get(doc)) return Failure(JSONError("", e));
  simdjson::ondemand::object obj;
  if (auto e = doc.get_object().get(obj)) return Failure(JSONError("", e));
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return Failure(JSONError("", e));
    simdjson::ondemand::value value;
    if (auto e = field.value().get(value)) return Failure(JSONError(key, e));
    // Keys match exactly, else regardless of ASCII letter case, as the
    // field table's reader does.
    if (strings::EqualFold(key, "documents")) {
      std::vector<record::RawJSON> documents;
      bool present = false;
      auto e = ForEachItem(value, present,
                           [&](simdjson::ondemand::value& v) { return RawText(v, documents.emplace_back().text); });
      if (e) return Failure(JSONError("documents", e));
      if (present) Documents = std::move(documents);
    } else if (strings::EqualFold(key, "keyRevs")) {
      KeyRevList pairs;
      bool present = false;
      auto e = ForEachItem(value, present, [&](simdjson::ondemand::value& v) {
        auto& pair = pairs.emplace_back();
        bool listed = false;
        return ForEachItem(v, listed, [&](simdjson::ondemand::value& item) {
          bool is_null = false;
          if (auto err = item.is_null().get(is_null)) return err;
          std::string_view text_of;
          if (!is_null) {
            if (auto err = item.get_string().get(text_of)) return err;
          }
          pair.emplace_back(text_of);
          return simdjson::SUCCESS;
        });
      });
      if (e) return Failure(JSONError("keyRevs", e));
      if (present) KeyRevPairs = std::move(pairs);
    } else if (strings::EqualFold(key, "chunkSize")) {
      bool is_null = false;
      if (auto e = value.is_null().get(is_null)) return Failure(JSONError("chunkSize", e));
      if (is_null) continue;
      if (auto e = value.get_int64().get(ChunkSize)) return Failure(JSONError("chunkSize", e));
    }
    // Other members are skipped by the iteration itself.
  }
  return Ok();
}

Result<void> PingMessage::AppendJSON(std::string& out) const {
  auto text = json::Write(*this);
  if (!text) return Failure(text.error());
  out += *text;
  return Ok();
}

Result<void> PingMessage::ReadJSON(std::string_view json) { return json::Read(json, *this); }

namespace {

// The decimal text of a tick, which the log writes as a JSON string; a
// number is taken too.
Result<std::string> TickText(const json::Value& v) {
  if (v.kind() == json::Kind::kString) return v.string();
  if (v.kind() == json::Kind::kNumber) return std::string(v.number_text());
  return Failure(New("\"tick\" is neither a string nor a number"));
}

Result<LoggerEvent> ReadEvent(const json::Value& v) {
  if (v.kind() != json::Kind::kObject) return Failure(New("an event is not a JSON object"));
  LoggerEvent e;
  if (const json::Value* tick = v.Find("tick"); tick && !tick->is_null()) {
    auto t = TickText(*tick);
    if (!t) return Failure(t.error());
    e.Tick = sorveldb::Tick(*t);
  }
  if (const json::Value* type = v.Find("type"); type && !type->is_null()) {
    std::string_view n = type->number_text();
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), e.Type);
    if (n.empty() || ec != std::errc() || end != n.data() + n.size()) {
      return Failure(New("\"type\" of an event is not an integer"));
    }
  }
  auto text = [&](const char* key, std::string& out) -> Result<void> {
    const json::Value* m = v.Find(key);
    if (m == nullptr || m->is_null()) return Ok();
    if (m->kind() != json::Kind::kString) return Failure(Errorf("\"{}\" of an event is not a string", key));
    out = m->string();
    return Ok();
  };
  VZ_TRY(text("db", e.DatabaseName));
  VZ_TRY(text("cuid", e.CollectionUID));
  VZ_TRY(text("tid", e.TransactionID));
  if (const json::Value* data = v.Find("data"); data && !data->is_null()) e.Data = std::string(data->raw());
  return e;
}

}  // namespace

Result<void> WriteAheadLogEvent::AppendJSON(std::string& out) const {
  json::Writer w;
  w.BeginObject();
  if (!Events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (const auto& e : Events) {
      w.BeginObject();
      if (!e.Tick.empty()) {
        w.Key("tick");
        w.String(e.Tick.String());
      }
      if (e.Type != 0) {
        w.Key("type");
        w.Int(e.Type);
      }
      if (!e.DatabaseName.empty()) {
        w.Key("db");
        w.String(e.DatabaseName);
      }
      if (!e.CollectionUID.empty()) {
        w.Key("cuid");
        w.String(e.CollectionUID);
      }
      if (!e.TransactionID.empty()) {
        w.Key("tid");
        w.String(e.TransactionID);
      }
      if (!e.Data.empty()) {
        w.Key("data");
        if (auto r = w.Raw(e.Data); !r) return Failure(Wrapf(r.error(), "event {} has unreadable data", e.Tick.String()));
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (DatabaseReadOnly) {
    w.Key("database-readonly");
    w.Bool(true);
  }
  if (Fetched != Time{}) {
    auto at = record::Timestamp::FromTime(Fetched).Format();
    if (!at) return Failure(Wrap(at.error(), "WriteAheadLogEvent: fetch time"));
    w.Key("fetched-at");
    w.String(*at);
  }
  w.EndObject();
  out += w.text();
  return Ok();
}

Result<void> WriteAheadLogEvent::ReadJSON(std::string_view json) {
  auto v = json::Parse(json);
  if (!v) return Failure(v.error());
  if (v->kind() != json::Kind::kObject) return Failure(New("WriteAheadLogEvent: JSON object expected"));
  std::vector<LoggerEvent> read;
  if (const json::Value* events = v->Find("events"); events && !events->is_null()) {
    if (events->kind() != json::Kind::kArray) return Failure(New("WriteAheadLogEvent: \"events\" is not a list"));
    for (const auto& item : events->items()) {
      auto e = ReadEvent(item);
      if (!e) return Failure(Wrap(e.error(), "WriteAheadLogEvent"));
      read.push_back(std::move(*e));
    }
  }
  Events = std::move(read);
  DatabaseReadOnly = false;
  if (const json::Value* ro = v->Find("database-readonly"); ro && !ro->is_null()) {
    if (ro->kind() != json::Kind::kBool) return Failure(New("WriteAheadLogEvent: \"database-readonly\" is not a boolean"));
    DatabaseReadOnly = ro->boolean();
  }
  Fetched = Time{};
  if (const json::Value* at = v->Find("fetched-at"); at && !at->is_null()) {
    if (at->kind() != json::Kind::kString) return Failure(New("WriteAheadLogEvent: \"fetched-at\" is not a text"));
    auto parsed = record::Timestamp::Parse(at->string());
    if (!parsed) return Failure(Wrap(parsed.error(), "WriteAheadLogEvent: \"fetched-at\""));
    Fetched = parsed->ToTime();
  }
  return Ok();
}

size_t WriteAheadLogEvent::SizeHint() const {
  size_t n = 32;
  for (const auto& e : Events) n += 96 + e.DatabaseName.size() + e.CollectionUID.size() + e.Data.size();
  return n;
}

}  // namespace vivodareze::tasks::shard
