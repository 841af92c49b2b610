/*
 * Writes, reads and hashes the inventory update message. Writing first puts the free-form index
 * and view definitions into sorted member order, then embeds each inventory in the message text;
 * Hash runs over exactly that text, so anything that changes the written bytes changes the hash.
 * Reading checks the kind of each member it uses and treats absent or null ones as empty.
 */
#include "tasks/inventory/update_message.h"

#include "pkg/sorveldb/client.h"
#include "platform/digest/digest.h"
#include "platform/json/canonical.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace vivodareze::tasks::inventory {
namespace {

// The free object with its members sorted by key at every level.
Result<json::FreeObject> Canonical(const json::FreeObject& object) {
  // Sorting goes through text: the object is written, parsed, written in canonical order and
  // parsed again. For example {"b":1,"a":2} comes back as {"a":2,"b":1}.
  std::string text = object.ToJSON();
  auto value = json::Parse(text);
  if (!value) return Failure(value.error());
  auto canonical = json::CanonicalJSON(*value);
  if (!canonical) return Failure(canonical.error());
  return json::FreeObject::Parse(*canonical);
}

Error ReadError(std::string_view what) { return Errorf("json: cannot read update message: {}", what); }

}  // namespace

Result<std::string> WriteCanonicalInventory(const sorveldb::DatabaseInventory& inventory) {
  // The definitions are replaced in a copy, leaving the caller's inventory as it was.
  sorveldb::DatabaseInventory copy = inventory;
  for (auto& collection : copy.Collections) {
    for (auto& index : collection.Indexes) {
      auto sorted = Canonical(index.object());
      if (!sorted) return Failure(sorted.error());
      index = sorveldb::InventoryIndex(std::move(*sorted));
    }
  }
  for (auto& view : copy.Views) {
    auto sorted = Canonical(view.object());
    if (!sorted) return Failure(sorted.error());
    view = sorveldb::InventoryView(std::move(*sorted));
  }
  return sorveldb::WriteDatabaseInventory(copy);
}

Result<void> UpdateMessage::AppendJSON(std::string& out) const {
  json::Writer w;
  w.BeginObject();
  w.Key("version");
  w.String(MessageVersion);
  if (!Databases.empty()) {
    w.Key("database");
    w.BeginArray();
    for (const auto& db : Databases) {
      w.BeginObject();
      w.Key("name");
      w.String(db.Name);
      w.Key("inventory");
      auto text = WriteCanonicalInventory(db.Inventory);
      if (!text) return Failure(text.error());
      // The inventory is already finished JSON; inserting it as it stands keeps its sorted order.
      VZ_TRY(w.Raw(*text));
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  // Appended only once the whole message is built, so a failure leaves out unchanged.
  out += w.text();
  return Ok();
}

Result<void> UpdateMessage::ReadJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Failure(parsed.error());
  const json::Value& v = *parsed;
  if (v.kind() != json::Kind::kObject) return Failure(ReadError("not an object"));
  // Old contents go first so that a message object can be reused. An error further down leaves it
  // partly filled, so callers must not use it after a failure.
  MessageVersion.clear();
  Databases.clear();
  if (const json::Value* version = v.Find("version"); version != nullptr && !version->is_null()) {
    if (version->kind() != json::Kind::kString) return Failure(ReadError("\"version\" is not a text"));
    MessageVersion = version->string();
  }
  const json::Value* list = v.Find("database");
  // A missing or null list is a valid ping, matching the writer, which leaves the key out when
  // there are no databases.
  if (list == nullptr || list->is_null()) return Ok();
  if (list->kind() != json::Kind::kArray) return Failure(ReadError("\"database\" is not a list"));
  for (const json::Value& item : list->items()) {
    if (item.kind() != json::Kind::kObject) return Failure(ReadError("a database entry is not an object"));
    DatabaseInventory db;
    // Read before the inventory because the error for a bad inventory quotes the name.
    if (const json::Value* name = item.Find("name"); name != nullptr && !name->is_null()) {
      if (name->kind() != json::Kind::kString) return Failure(ReadError("a database \"name\" is not a text"));
      db.Name = name->string();
    }
    if (const json::Value* inv = item.Find("inventory"); inv != nullptr && !inv->is_null()) {
      auto read = sorveldb::ReadDatabaseInventory(inv->raw());
      if (!read) return Failure(Wrapf(read.error(), "inventory of database {}", db.Name));
      db.Inventory = std::move(*read);
    }
    Databases.push_back(std::move(db));
  }
  return Ok();
}

Result<std::string> UpdateMessage::Hash() const {
  std::string text;
  if (auto written = AppendJSON(text); !written) {
    return Failure(Wrap(written.error(), "failed to marshal update message"));
  }
  return digest::Sha1Hex(text);
}

int64_t UpdateMessage::PlanVersion() const {
  // Calling front() on an empty vector is undefined, so a ping has to be answered here.
  if (Databases.empty()) return 0;
  return Databases.front().Inventory.PlanVersion();
}

}  // namespace vivodareze::tasks::inventory
