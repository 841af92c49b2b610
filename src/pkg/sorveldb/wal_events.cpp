/*
 * Turns JSON documents of events into LoggerEvent values and holds the text codecs for ticks and
 * raw JSON. Fed bytes go to a jsonscan::Reader, which hands back documents; ReadLoggerEvent
 * converts each one before the caller's callback gets it. The names asked for and the walk that
 * reads them come from the same record table, so a field's position means the same member on both
 * sides.
 */
#include "pkg/sorveldb/wal_events.h"

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/json/peer_text.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::sorveldb {

Result<void> TickTextCodec::Read(const json::Value& value, Tick& tick) {
  if (value.kind() != json::Kind::kString) return Failure(Errorf("json: cannot read {} as a tick", json::PeerText(value.raw())));
  tick = Tick(value.string());
  return Ok();
}

Result<void> TickTextCodec::Write(json::Writer& w, const Tick& tick) {
  w.String(tick.String());
  return Ok();
}

Result<void> RawTextCodec::Read(const json::Value& value, std::string& text) {
  // No check of the kind: a value of any kind is taken as its raw text.
  text.assign(value.raw());
  return Ok();
}

Result<void> RawTextCodec::Write(json::Writer& w, const std::string& text) { return w.Raw(text); }

const std::vector<std::string>& LoggerEventFields() {
  // Built on the first call and kept, so the returned reference stays valid for later callers.
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> names;
    record::ForEachKey<LoggerEvent>([&](std::string_view name) { names.emplace_back(name); });
    return names;
  }();
  return fields;
}

Result<LoggerEvent> ReadLoggerEvent(const jsonscan::Document& doc) {
  LoggerEvent e;
  Error err;
  size_t i = 0;
  record::ForEachField(e, [&](const auto& field, auto& member) {
    using F = std::remove_cvref_t<decltype(field)>;
    using M = std::remove_cvref_t<decltype(member)>;
    // The index moves on for skipped fields too; otherwise the later members would read their
    // neighbours' values.
    const jsonscan::Field* f = doc.field(i++);
    // After an error the walk still visits the other fields but leaves them alone, so the first
    // error is the one reported.
    if (err || f == nullptr || f->kind == jsonscan::FieldKind::kNull) return;
    if constexpr (std::is_same_v<typename F::Codec, RawTextCodec>) {
      member.assign(f->raw);
    } else if constexpr (std::is_integral_v<M>) {
      M v{};
      auto [p, ec] = std::from_chars(f->raw.data(), f->raw.data() + f->raw.size(), v);
      // from_chars stops at the first character it cannot use, so p must have reached the end:
      // "12" passes, while "1.5" stops after the 1 and is refused. A number too large for the
      // member sets ec.
      if (f->kind != jsonscan::FieldKind::kNumber || ec != std::errc() || p != f->raw.data() + f->raw.size()) {
        err = Errorf("json: cannot unmarshal {} into field \"{}\" of type int", json::PeerText(f->raw), field.name);
      } else {
        member = v;
      }
    } else if (f->kind != jsonscan::FieldKind::kString) {
      err = Errorf("json: cannot unmarshal {} into field \"{}\" of type string", json::PeerText(f->raw), field.name);
    } else if constexpr (std::is_same_v<M, Tick>) {
      member = Tick(std::string(f->text));
    } else {
      // A member of a new type breaks the build here instead of being left unread.
      static_assert(std::is_same_v<M, std::string>, "a member of LoggerEvent the reader does not know");
      member.assign(f->text);
    }
  });
  if (err) return Failure(err);
  return e;
}

WALEventReader::WALEventReader(size_t max_event_bytes)
    : reader_({.framing = jsonscan::Framing::kStream, .fields = LoggerEventFields(), .max_document_bytes = max_event_bytes}) {}

Result<void> WALEventReader::Feed(std::string_view piece, const EventCallback& on_event) {
  return reader_.Feed(piece, [&](const jsonscan::Document& d) -> Result<void> {
    auto e = ReadLoggerEvent(d);
    if (!e) return Failure(e.error());
    return on_event(std::move(*e));
  });
}

}  // namespace vivodareze::sorveldb
