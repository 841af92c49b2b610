// JSON of the shard protocol's bodies.
#include <charconv>

#include "platform/json/binding.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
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
  return Ok();
}

size_t WriteAheadLogEvent::SizeHint() const {
  size_t n = 32;
  for (const auto& e : Events) n += 96 + e.DatabaseName.size() + e.CollectionUID.size() + e.Data.size();
  return n;
}

}  // namespace vivodareze::tasks::shard
