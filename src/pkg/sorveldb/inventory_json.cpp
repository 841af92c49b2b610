// JSON of the inventory. The free objects (indexes, views) pass through as
// read; the typed records go through the project's record binding.
#include <charconv>

#include "pkg/sorveldb/inventory.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"

namespace vivodareze::sorveldb {
namespace {

Error Mismatch(std::string_view what, const json::Value& v) {
  return Errorf("json: cannot unmarshal {} into {}", json::KindName(v.kind()), what);
}

Result<int64_t> Int(const json::Value& v, std::string_view name) {
  if (v.is_null()) return int64_t{0};
  if (v.kind() != json::Kind::kNumber) return Failure(Mismatch(std::string(name) + " of type int64", v));
  int64_t n = 0;
  auto t = v.number_text();
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return Failure(Errorf("json: cannot read {} as int64", t));
  return n;
}

Result<bool> Bool(const json::Value& v, std::string_view name) {
  if (v.is_null()) return false;
  if (v.kind() != json::Kind::kBool) return Failure(Mismatch(std::string(name) + " of type bool", v));
  return v.boolean();
}

Result<InventoryCollection> ReadCollection(const json::Value& v) {
  if (v.kind() != json::Kind::kObject) return Failure(Mismatch("InventoryCollection", v));
  InventoryCollection c;
  if (const auto* p = v.Find("parameters"); p != nullptr && !p->is_null()) {
    auto r = json::Read(p->raw(), c.Parameters);
    if (!r) return Failure(r.error());
  }
  if (const auto* list = v.Find("indexes"); list != nullptr && !list->is_null()) {
    if (list->kind() != json::Kind::kArray) return Failure(Mismatch("indexes", *list));
    for (const auto& item : list->items()) {
      auto o = json::FreeObject::FromValue(item);
      if (!o) return Failure(o.error());
      c.Indexes.emplace_back(std::move(*o));
    }
  }
  if (const auto* p = v.Find("planVersion")) {
    auto n = Int(*p, "planVersion");
    if (!n) return Failure(n.error());
    c.PlanVersion = *n;
  }
  if (const auto* p = v.Find("isReady")) {
    auto b = Bool(*p, "isReady");
    if (!b) return Failure(b.error());
    c.IsReady = *b;
  }
  if (const auto* p = v.Find("allInSync")) {
    auto b = Bool(*p, "allInSync");
    if (!b) return Failure(b.error());
    c.AllInSync = *b;
  }
  return c;
}

}  // namespace

Result<ReplicationState> ReadReplicationState(const json::Value& value, const log::Logger& logger) {
  ReplicationState s;
  if (value.is_null()) return s;
  if (value.kind() == json::Kind::kString) {
    // An unknown text is noted in the log, never on standard output, where the
    // operator commands print their tables.
    if (value.string() != "unused") {
      logger.Warn().Str("value", value.string()).Msgf("unrecognized ReplicationState value: {}", value.string());
    }
    return s;
  }
  auto fail = [&] {
    return Failure(Errorf("json: cannot read {} as a ReplicationState", value.raw()));
  };
  if (value.kind() != json::Kind::kObject) return fail();
  for (const auto& m : value.members()) {
    const json::Value& v = m.value;
    if (m.key == "running") {
      auto b = Bool(v, "running");
      if (!b) return fail();
      s.Running = *b;
    } else if (m.key == "lastLogTick" || m.key == "lastUncommittedLogTick") {
      if (!v.is_null() && v.kind() != json::Kind::kString) return fail();
      (m.key == "lastLogTick" ? s.LastLogTick : s.LastUncommittedLogTick) = v.is_null() ? "" : v.string();
    } else if (m.key == "totalEvents") {
      auto n = Int(v, "totalEvents");
      if (!n) return fail();
      s.TotalEvents = *n;
    } else if (m.key == "time") {
      if (v.is_null()) continue;
      if (v.kind() != json::Kind::kString) return fail();
      auto ts = record::Timestamp::Parse(v.string());
      if (!ts) return fail();
      s.Time = *ts;
    }
  }
  return s;
}

Result<DatabaseInventory> ReadDatabaseInventory(std::string_view text, const log::Logger& logger) {
  auto parsed = json::Parse(text);
  if (!parsed) return Failure(parsed.error());
  const json::Value& v = *parsed;
  if (v.kind() != json::Kind::kObject) return Failure(Mismatch("DatabaseInventory", v));
  DatabaseInventory inv;
  if (const auto* p = v.Find("properties"); p != nullptr && !p->is_null()) {
    auto r = json::Read(p->raw(), inv.Info);
    if (!r) return Failure(r.error());
  }
  if (const auto* list = v.Find("collections"); list != nullptr && !list->is_null()) {
    if (list->kind() != json::Kind::kArray) return Failure(Mismatch("collections", *list));
    for (const auto& item : list->items()) {
      auto c = ReadCollection(item);
      if (!c) return Failure(c.error());
      inv.Collections.push_back(std::move(*c));
    }
  }
  if (const auto* list = v.Find("views"); list != nullptr && !list->is_null()) {
    if (list->kind() != json::Kind::kArray) return Failure(Mismatch("views", *list));
    for (const auto& item : list->items()) {
      auto o = json::FreeObject::FromValue(item);
      if (!o) return Failure(o.error());
      inv.Views.emplace_back(std::move(*o));
    }
  }
  if (const auto* p = v.Find("state")) {
    auto s = ReadReplicationState(*p, logger);
    if (!s) return Failure(s.error());
    inv.State = std::move(*s);
  }
  if (const auto* p = v.Find("tick"); p != nullptr && !p->is_null()) {
    if (p->kind() != json::Kind::kString) return Failure(Mismatch("tick of type string", *p));
    inv.Tick = p->string();
  }
  return inv;
}

Result<std::string> WriteDatabaseInventory(const DatabaseInventory& inv) {
  json::Writer w;
  w.BeginObject();
  auto info = json::Write(inv.Info);
  if (!info) return Failure(info.error());
  if (*info != "{}") {
    w.Key("properties");
    VZ_TRY(w.Raw(*info));
  }
  if (!inv.Collections.empty()) {
    w.Key("collections");
    w.BeginArray();
    for (const auto& c : inv.Collections) {
      w.BeginObject();
      auto params = json::Write(c.Parameters);
      if (!params) return Failure(params.error());
      w.Key("parameters");
      VZ_TRY(w.Raw(*params));
      if (!c.Indexes.empty()) {
        w.Key("indexes");
        w.BeginArray();
        for (const auto& i : c.Indexes) VZ_TRY(w.Raw(i.object().ToJSON()));
        w.EndArray();
      }
      if (c.PlanVersion != 0) {
        w.Key("planVersion");
        w.Int(c.PlanVersion);
      }
      if (c.IsReady) {
        w.Key("isReady");
        w.Bool(true);
      }
      if (c.AllInSync) {
        w.Key("allInSync");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!inv.Views.empty()) {
    w.Key("views");
    w.BeginArray();
    for (const auto& view : inv.Views) VZ_TRY(w.Raw(view.object().ToJSON()));
    w.EndArray();
  }
  w.Key("state");
  w.BeginObject();
  const ReplicationState& s = inv.State;
  if (s.Running) {
    w.Key("running");
    w.Bool(true);
  }
  if (!s.LastLogTick.empty()) {
    w.Key("lastLogTick");
    w.String(s.LastLogTick);
  }
  if (!s.LastUncommittedLogTick.empty()) {
    w.Key("lastUncommittedLogTick");
    w.String(s.LastUncommittedLogTick);
  }
  if (s.TotalEvents != 0) {
    w.Key("totalEvents");
    w.Int(s.TotalEvents);
  }
  w.Key("time");
  auto time = s.Time.Format();
  if (!time) return Failure(time.error());
  w.String(*time);
  w.EndObject();
  if (!inv.Tick.empty()) {
    w.Key("tick");
    w.String(inv.Tick);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace vivodareze::sorveldb
