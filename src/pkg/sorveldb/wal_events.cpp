#include "pkg/sorveldb/wal_events.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/json/peer_text.h"

namespace vivodareze::sorveldb {
namespace {

const std::vector<std::string> kEventFields = {"tick", "type", "db", "cuid", "tid", "data"};

Result<LoggerEvent> ToEvent(const jsonscan::Document& doc) {
  LoggerEvent e;
  auto text = [&](size_t i, std::string& out) -> Result<void> {
    const jsonscan::Field* f = doc.field(i);
    if (f == nullptr || f->kind == jsonscan::FieldKind::kNull) return Ok();
    if (f->kind != jsonscan::FieldKind::kString) {
      return Failure(Errorf("json: cannot unmarshal {} into field \"{}\" of type string", json::PeerText(f->raw),
                                     kEventFields[i]));
    }
    out.assign(f->text);
    return Ok();
  };
  std::string tick;
  VZ_TRY(text(0, tick));
  e.Tick = Tick(std::move(tick));
  if (const jsonscan::Field* f = doc.field(1); f != nullptr && f->kind != jsonscan::FieldKind::kNull) {
    int64_t type = 0;
    auto [p, ec] = std::from_chars(f->raw.data(), f->raw.data() + f->raw.size(), type);
    if (f->kind != jsonscan::FieldKind::kNumber || ec != std::errc() || p != f->raw.data() + f->raw.size()) {
      return Failure(Errorf("json: cannot unmarshal {} into field \"type\" of type int",
                                     json::PeerText(f->raw)));
    }
    e.Type = static_cast<LoggerEventType>(type);
  }
  VZ_TRY(text(2, e.DatabaseName));
  VZ_TRY(text(3, e.CollectionUID));
  VZ_TRY(text(4, e.TransactionID));
  if (const jsonscan::Field* f = doc.field(5); f != nullptr) e.Data.assign(f->raw);
  return e;
}

}  // namespace

WALEventReader::WALEventReader(size_t max_event_bytes)
    : reader_({.framing = jsonscan::Framing::kStream, .fields = kEventFields, .max_document_bytes = max_event_bytes}) {}

Result<void> WALEventReader::Feed(std::string_view piece, const EventCallback& on_event) {
  return reader_.Feed(piece, [&](const jsonscan::Document& d) -> Result<void> {
    auto e = ToEvent(d);
    if (!e) return Failure(e.error());
    return on_event(std::move(*e));
  });
}

}  // namespace vivodareze::sorveldb
