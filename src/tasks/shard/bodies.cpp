// JSON of the shard protocol's bodies: written through their field tables;
// the bodies that carry documents and log events read with the data path's
// reader, the documents and the events' data kept as the bytes received.
#include <optional>
#include <string>
#include <vector>

#include "pkg/sorveldb/wal_events.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/jsonscan/reader.h"
#include "platform/record/timestamp.h"
#include "tasks/shard/control_bodies.h"
#include "tasks/shard/data_bodies.h"

namespace vivodareze::tasks::shard {

// Self derives from TableBody<Self, kCode>, so the cast down is valid; it gives the JSON writer
// the concrete type, whose field table it needs. The text is added to the end of out.
template <class Self, int64_t kCode>
Result<void> TableBody<Self, kCode>::AppendJSON(std::string& out) const {
  return json::AppendWrite(out, static_cast<const Self&>(*this));
}

// Fills the object in place through the same table. A null member leaves its field as it was, so a
// caller that wants only what the text says reads into a new object.
template <class Self, int64_t kCode>
Result<void> TableBody<Self, kCode>::ReadJSON(std::string_view json) {
  return json::Read(json, static_cast<Self&>(*this));
}

// The two template methods are defined in this source file, so other sources can link only against
// the instances listed here. A new table-driven body needs its own line, or its use ends in a
// linker error.
template class TableBody<IncrementalSyncRequestMessage, kStartIncrementalSync>;
template class TableBody<ChunkKeysRequestMessage, kSendKeysOfChunk>;
template class TableBody<AllDocumentsRequestMessage, kSendAllDocsOfChunk>;
template class TableBody<UpdateDocsRequestMessage, kSendSomeDocsOfChunk>;
template class TableBody<IncrementalSyncResponseMessage, kKeysChunks>;
template class TableBody<ChunkKeysResponseMessage, kChunkKeys>;
template class TableBody<DocumentsResponseMessage, kDocuments>;

// An estimate for reserving, not an upper bound. The document {"_key":"a"} counts 12 + 1 and the
// pair ["a","_r1"] counts 3 + 4 + 6, so with the base of 64 the hint is 90. Escapes are not
// counted: a "<" is written as six bytes.
size_t DocumentsResponseMessage::SizeHint() const {
  size_t n = 64;
  for (const std::string_view d : Documents) n += d.size() + 1;
  for (size_t i = 0; i < KeyRevPairs.size(); ++i) {
    n += 3;
    for (const std::string& s : KeyRevPairs[i]) n += s.size() + 3;
  }
  return n;
}

namespace {

// The members of an object that the data path's reader found, as their
// JSON text, for the field table's reader.
auto FoundText(const jsonscan::Document& envelope) {
  // The envelope is captured by reference, so the returned function must not outlive it. nullopt
  // means that the member was not found; one that was found is passed on as its raw text.
  return [&envelope](std::string_view key) -> std::optional<std::string_view> {
    const jsonscan::Field* f = envelope.Find(key);
    if (f == nullptr) return std::nullopt;
    return f->raw;
  };
}

}  // namespace

Result<void> DocumentsResponseMessage::ReadJSON(std::string_view json) {
  // The documents are kept as views, so the text needs an owner that lives as long as they do. The
  // caller's view promises no such thing, hence the copy, and the views must point into the copy
  // rather than into the argument.
  auto text = std::make_shared<const std::string>(json);
  return ReadSharedJSON(*text, text);
}

// json must lie in memory that owner keeps alive, because the list made here holds owner and
// points into json.
Result<void> DocumentsResponseMessage::ReadSharedJSON(std::string_view json, const std::shared_ptr<const void>& owner) {
  // The documents are taken as views of their texts where the walk finds
  // them, the other members through the table.
  std::vector<std::string_view> documents;
  return jsonscan::ReadEnvelope(
      json, json.size(), {.fields = {"documents", "keyRevs", "chunkSize"}, .fold_case = true}, 0, {},
      [&](const jsonscan::Document& d) -> Result<void> {
        documents.push_back(d.raw());
        return Ok();
      },
      [&](const jsonscan::Document& envelope) -> Result<void> {
        auto text_of = FoundText(envelope);
        VZ_TRY(json::ReadFoundMembers(
            [&](std::string_view key) {
              // Hides "documents" from the table, which would otherwise read the list a second
              // time; it is set from the collected views below.
              return key == "documents" ? std::optional<std::string_view>() : text_of(key);
            },
            *this));
        // Index 0 is "documents" in the field list above. Without that member the present
        // Documents stay; an empty array replaces them with an empty list.
        if (envelope.field(0) != nullptr) Documents = record::RawJSONList(owner, std::move(documents));
        return Ok();
      });
}

Result<void> PingMessage::AppendJSON(std::string& out) const { return json::AppendWrite(out, *this); }

Result<void> PingMessage::ReadJSON(std::string_view json) { return json::Read(json, *this); }

// Leaves out an empty event list, a false flag and a zero fetch time, so a body with none of them
// is "{}". On failure out gets back the length it had on entry.
Result<void> WriteAheadLogEvent::AppendJSON(std::string& out) const {
  const size_t start = out.size();
  // The writer takes over out's buffer, so nothing may touch out until Take gives it back.
  json::Writer w(std::move(out));
  w.BeginObject();
  Result<void> written;
  if (!Events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (const auto& e : Events) {
      w.BeginObject();
      written = json::WriteMembers(w, e);
      if (!written) {
        written = Failure(Wrapf(written.error(), "event {} has unreadable data", e.Tick.String()));
        // Leaves the object and the array open; that does no harm because the whole text is cut
        // off below.
        break;
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (written && DatabaseReadOnly) {
    w.Key("database-readonly");
    w.Bool(true);
  }
  if (written && Fetched != Time{}) {
    auto at = record::Timestamp::FromTime(Fetched).Format();
    if (at) {
      w.Key("fetched-at");
      w.String(*at);
    } else {
      written = Failure(Wrap(at.error(), "WriteAheadLogEvent: fetch time"));
    }
  }
  w.EndObject();
  out = w.Take();
  // Has to follow Take, as out holds the text again only from there. Cutting back to start keeps
  // what the caller had written before this body.
  if (!written) out.resize(start);
  return written;
}

Result<void> WriteAheadLogEvent::ReadJSON(std::string_view json) {
  // Everything is read into locals and assigned only at the end, so a failed read leaves the
  // object as it was, and a successful one also resets the members that the text lacks.
  std::vector<LoggerEvent> read;
  bool read_only = false;
  Time fetched{};
  auto r = jsonscan::ReadEnvelope(
      json, json.size(), {.fields = {"events", "database-readonly", "fetched-at"}, .fold_case = true}, 0,
      sorveldb::LoggerEventFields(),
      [&](const jsonscan::Document& d) -> Result<void> {
        auto e = sorveldb::ReadLoggerEvent(d);
        if (!e) return Failure(e.error());
        read.push_back(std::move(*e));
        return Ok();
      },
      [&](const jsonscan::Document& envelope) -> Result<void> {
        // The indices 1 and 2 follow the order of the field list above. A null member counts as
        // absent and leaves the default.
        if (const jsonscan::Field* ro = envelope.field(1); ro && ro->kind != jsonscan::FieldKind::kNull) {
          if (ro->kind != jsonscan::FieldKind::kBool) return Failure(New("\"database-readonly\" is not a boolean"));
          read_only = ro->raw == "true";
        }
        if (const jsonscan::Field* at = envelope.field(2); at && at->kind != jsonscan::FieldKind::kNull) {
          if (at->kind != jsonscan::FieldKind::kString) return Failure(New("\"fetched-at\" is not a text"));
          auto parsed = record::Timestamp::Parse(at->text);
          if (!parsed) return Failure(Wrap(parsed.error(), "\"fetched-at\""));
          fetched = parsed->ToTime();
        }
        return Ok();
      });
  if (!r) return Failure(Wrap(r.error(), "WriteAheadLogEvent"));
  Events = std::move(read);
  DatabaseReadOnly = read_only;
  Fetched = fetched;
  return Ok();
}

// An event with database "shop", collection "g1" and 18 bytes of data counts 96 + 4 + 2 + 18 =
// 120, which makes 152 with the base of 32. The 96 stand for the member names, the tick and the
// other short values.
size_t WriteAheadLogEvent::SizeHint() const {
  size_t n = 32;
  for (const auto& e : Events) n += 96 + e.DatabaseName.size() + e.CollectionUID.size() + e.Data.size();
  return n;
}

}  // namespace vivodareze::tasks::shard
