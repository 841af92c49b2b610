// JSON of the inventory. The records are written and read by their field
// tables; index and view definitions are kept as read. Reading an answer
// splits it into its top-level members with the data-path reader and decodes
// the collections and views one at a time, so that no decoded form of the
// whole answer is ever held.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pkg/sorveldb/inventory.h"
#include "platform/json/binding.h"
#include "platform/json/peer_text.h"
#include "platform/json/writer.h"
#include "platform/jsonscan/reader.h"

namespace vivodareze::sorveldb {
namespace {

// The members read from an inventory, in this order.
const std::vector<std::string> kInventoryMembers = {"properties", "collections", "views", "state", "tick"};
enum Member : size_t { kProperties, kCollections, kViews, kState, kTick };

std::string_view KindName(jsonscan::FieldKind kind) {
  switch (kind) {
    case jsonscan::FieldKind::kNull: return "null";
    case jsonscan::FieldKind::kBool: return "bool";
    case jsonscan::FieldKind::kNumber: return "number";
    case jsonscan::FieldKind::kString: return "string";
    case jsonscan::FieldKind::kArray: return "array";
    case jsonscan::FieldKind::kObject: return "object";
  }
  return "value";
}

Error Mismatch(std::string_view what, jsonscan::FieldKind kind) {
  return Errorf("json: cannot unmarshal {} into {}", KindName(kind), what);
}

// Calls read with the text of each element of a JSON array of objects.
Result<void> EachElement(const jsonscan::Field& list, std::string_view name,
                         const std::function<Result<void>(std::string_view)>& read) {
  if (list.kind != jsonscan::FieldKind::kArray) return Failure(Mismatch(name, list.kind));
  auto r = jsonscan::ReadAll(list.raw, {.framing = jsonscan::Framing::kArray,
                                        .max_document_bytes = std::max<size_t>(list.raw.size(), 1),
                                        .decode_strings = false},
                             [&](const jsonscan::Document& d) { return read(d.raw()); });
  if (!r) return Failure(Wrapf(r.error(), "json: {}", name));
  return Ok();
}

// The deadline is checked before each collection and view is decoded: a
// large answer takes seconds to decode, and its caller's time may run out
// on the way. The clock is asked as well as the context, so that a deadline
// counts as soon as it passes, not only once its timer has fired.
Result<void> CheckDeadline(const Context& ctx) {
  if (ctx.IsDone()) return Failure(ctx.Err());
  if (auto deadline = ctx.Deadline(); deadline && ctx.clock().Now() >= *deadline) {
    return Failure(ErrDeadlineExceeded);
  }
  return Ok();
}

Result<void> ReadMembers(const Context& ctx, const jsonscan::Document& doc, DatabaseInventory& inv,
                         const log::Logger& logger) {
  auto present = [&](Member m) -> const jsonscan::Field* {
    const jsonscan::Field* f = doc.field(m);
    return f != nullptr && f->kind != jsonscan::FieldKind::kNull ? f : nullptr;
  };
  if (const auto* f = present(kProperties)) VZ_TRY(json::Read(f->raw, inv.Info));
  auto read_collection = [&](std::string_view text) -> Result<void> {
    VZ_TRY(CheckDeadline(ctx));
    InventoryCollection c;
    VZ_TRY(json::Read(text, c));
    inv.Collections.push_back(std::move(c));
    return Ok();
  };
  auto read_view = [&](std::string_view text) -> Result<void> {
    VZ_TRY(CheckDeadline(ctx));
    auto object = json::FreeObject::Parse(text);
    if (!object) return Failure(object.error());
    inv.Views.emplace_back(std::move(*object));
    return Ok();
  };
  if (const auto* f = present(kCollections)) VZ_TRY(EachElement(*f, "collections", read_collection));
  if (const auto* f = present(kViews)) VZ_TRY(EachElement(*f, "views", read_view));
  if (const auto* f = doc.field(kState)) {
    auto value = json::Parse(f->raw);
    if (!value) return Failure(value.error());
    auto state = ReadReplicationState(*value, logger);
    if (!state) return Failure(state.error());
    inv.State = std::move(*state);
  }
  if (const auto* f = present(kTick)) {
    if (f->kind != jsonscan::FieldKind::kString) return Failure(Mismatch("tick of type string", f->kind));
    inv.Tick = f->text;
  }
  return Ok();
}

}  // namespace

Result<void> DatabasePropertiesCodec::Read(const json::Value& value, Info& info) {
  return json::Read(value.raw(), info);
}

Result<void> DatabasePropertiesCodec::Write(json::Writer& w, const Info& info) {
  auto text = json::Write(info);
  if (!text) return Failure(text.error());
  return w.Raw(*text);
}

bool DatabasePropertiesCodec::Empty(const Info& info) { return json::Write(info).value_or("") == "{}"; }

Result<void> ReplicationStateCodec::Read(const json::Value& value, ReplicationState& state) {
  if (value.kind() == json::Kind::kString) {
    state = ReplicationState{};
    return Ok();
  }
  ReplicationState read;
  if (value.kind() != json::Kind::kObject || !json::Read(value.raw(), read, {.keys = json::KeyMatch::kExact})) {
    return Failure(Errorf("json: cannot read {} as a ReplicationState",
                                 json::PeerText(value.raw())));
  }
  state = std::move(read);
  return Ok();
}

Result<void> ReplicationStateCodec::Write(json::Writer& w, const ReplicationState& state) {
  auto text = json::Write(state);
  if (!text) return Failure(text.error());
  return w.Raw(*text);
}

Result<ReplicationState> ReadReplicationState(const json::Value& value, const log::Logger& logger) {
  ReplicationState s;
  if (value.is_null()) return s;
  // An unknown text is noted in the log, never on standard output, where the
  // operator commands print their tables.
  if (value.kind() == json::Kind::kString && value.string() != "unused") {
    logger.Warn().Str("value", value.string()).Msgf("unrecognized ReplicationState value: {}", value.string());
  }
  VZ_TRY(ReplicationStateCodec::Read(value, s));
  return s;
}

Result<DatabaseInventory> ReadDatabaseInventory(std::string_view text, const log::Logger& logger) {
  return ReadDatabaseInventory(Context::Background(), text, logger);
}

Result<DatabaseInventory> ReadDatabaseInventory(const Context& ctx, std::string_view text, const log::Logger& logger) {
  VZ_TRY(CheckDeadline(ctx));
  DatabaseInventory inv;
  size_t objects = 0;
  auto read = jsonscan::ReadAll(text,
                                {.framing = jsonscan::Framing::kStream,
                                 .fields = kInventoryMembers,
                                 .max_document_bytes = std::max<size_t>(text.size(), 1)},
                                [&](const jsonscan::Document& doc) -> Result<void> {
                                  if (++objects > 1) return Failure(New("json: more than one inventory object"));
                                  return ReadMembers(ctx, doc, inv, logger);
                                });
  if (!read) return Failure(read.error());
  if (objects == 0) return Failure(New("json: no inventory object"));
  return inv;
}

Result<std::string> WriteDatabaseInventory(const DatabaseInventory& inv) { return json::Write(inv); }

}  // namespace vivodareze::sorveldb
