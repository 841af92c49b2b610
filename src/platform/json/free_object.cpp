/*
 * Keeps a JSON object as its parsed members plus the texts they point into, so that a few members
 * can be replaced while the others are written back from their raw text. Parse and SetRaw first
 * move the text into a shared string and parse that string, since the values refer to it
 * afterwards. The typed getters look a member up through Find and turn null into a default. ToJSON
 * joins the raw texts again, while the comparisons work on the parsed values.
 */
#include "platform/json/free_object.h"

#include <cstdlib>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace vivodareze::json {
namespace {

// The type names the lookup errors show, one per JSON kind.
std::string_view TypeName(json::Kind kind) {
  switch (kind) {
    case json::Kind::kNull: return "<nil>";
    case json::Kind::kBool: return "bool";
    case json::Kind::kNumber: return "float64";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "[]interface {}";
    case json::Kind::kObject: return "map[string]interface {}";
  }
  return "unknown";
}

Error Missing(std::string_view key) { return Errorf("could not find '{}' field", key); }

Error WrongType(std::string_view key, std::string_view expected, const json::Value& found) {
  return Errorf("expected '{}' field to be type of {}, got {}", key, expected, TypeName(found.kind()));
}

// The copy into a std::string gives strtod the terminating zero it needs; number_text() is a view
// into a longer text.
double Number(const json::Value& v) { return std::strtod(std::string(v.number_text()).c_str(), nullptr); }

}  // namespace

Result<FreeObject> FreeObject::Parse(std::string_view text) {
  // The string sits behind a shared_ptr, so its bytes keep their address when the object is moved
  // or copied, and copies of the object share it.
  auto owned = std::make_shared<const std::string>(text);
  auto v = json::Parse(*owned);
  if (!v) return Failure(v.error());
  if (v->kind() != json::Kind::kObject) return Failure(New("expected a JSON object"));
  FreeObject o;
  o.texts_.push_back(std::move(owned));
  o.members_.assign(v->members().begin(), v->members().end());
  return o;
}

Result<FreeObject> FreeObject::FromValue(const json::Value& value) {
  if (value.kind() != json::Kind::kObject) return Failure(New("expected a JSON object"));
  // The raw text is parsed again into a string of its own, so the result does not depend on the
  // text behind value.
  return Parse(value.raw());
}

const json::Value* FreeObject::Find(std::string_view key) const {
  // A linear search in member order; with a repeated key the first one is found.
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Result<void> FreeObject::SetRaw(std::string_view key, std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // Parsing comes before any change, so a text that does not parse leaves the object as it was.
  auto value = json::Parse(*owned);
  if (!value) return Failure(value.error());
  // Texts are only added: the one a replaced member came from stays, as other members may point
  // into it.
  texts_.push_back(std::move(owned));
  for (auto& m : members_) {
    if (m.key == key) {
      // The member keeps its place, so ToJSON writes the members in the same order as before.
      m.value = std::move(*value);
      return Ok();
    }
  }
  members_.push_back(json::Member{std::string(key), std::move(*value)});
  return Ok();
}

void FreeObject::SetString(std::string_view key, std::string_view text) {
  std::string quoted;
  json::AppendQuoted(quoted, text);
  (void)SetRaw(key, std::move(quoted));
}

Result<std::string> FreeObject::GetString(std::string_view key) const {
  const json::Value* v = Find(key);
  if (v == nullptr) return Failure(Missing(key));
  if (v->is_null()) return std::string();
  if (v->kind() != json::Kind::kString) return Failure(WrongType(key, "string", *v));
  return v->string();
}

Result<bool> FreeObject::GetBool(std::string_view key, bool must_exist) const {
  const json::Value* v = Find(key);
  if (v == nullptr) {
    if (must_exist) return Failure(Missing(key));
    return false;
  }
  // A null member counts as present, so it gives false even when must_exist is set.
  if (v->is_null()) return false;
  if (v->kind() != json::Kind::kBool) return Failure(WrongType(key, "bool", *v));
  return v->boolean();
}

Result<double> FreeObject::GetNumber(std::string_view key) const {
  const json::Value* v = Find(key);
  if (v == nullptr) return Failure(Missing(key));
  if (v->is_null()) return 0.0;
  if (v->kind() != json::Kind::kNumber) return Failure(WrongType(key, "float64", *v));
  return Number(*v);
}

Result<std::vector<json::Value>> FreeObject::GetList(std::string_view key, bool must_exist) const {
  const json::Value* v = Find(key);
  if (v == nullptr) {
    if (must_exist) return Failure(Missing(key));
    return std::vector<json::Value>{};
  }
  if (v->is_null()) return std::vector<json::Value>{};
  if (v->kind() != json::Kind::kArray) return Failure(WrongType(key, "[]interface {}", *v));
  // The values returned still point into the texts held here, so they must not outlive this object
  // and its copies.
  return std::vector<json::Value>(v->items().begin(), v->items().end());
}

std::string FreeObject::ToJSON() const {
  json::Writer w;
  w.BeginObject();
  for (const auto& m : members_) {
    w.Key(m.key);
    // A value without raw text is written as null, so that its key does not stand without a value.
    if (m.value.raw().empty()) {
      w.Null();
    } else {
      (void)w.Raw(m.value.raw());
    }
  }
  w.EndObject();
  return w.Take();
}

bool JSONEqual(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull: return true;
    case json::Kind::kBool: return a.boolean() == b.boolean();
    // Equal texts need no conversion; otherwise 1.0 and 1e0 differ as text but are equal as
    // doubles.
    case json::Kind::kNumber: return a.number_text() == b.number_text() || Number(a) == Number(b);
    case json::Kind::kString: return a.string() == b.string();
    case json::Kind::kArray: {
      auto x = a.items(), y = b.items();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!JSONEqual(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::kObject: {
      auto x = a.members(), y = b.members();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        // Members are matched by key, which makes their order irrelevant.
        const json::Value* other = b.Find(m.key);
        if (other == nullptr || !JSONEqual(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

bool operator==(const FreeObject& a, const FreeObject& b) {
  if (a.members().size() != b.members().size()) return false;
  for (const auto& m : a.members()) {
    const json::Value* other = b.Find(m.key);
    if (other == nullptr || !JSONEqual(m.value, *other)) return false;
  }
  return true;
}

std::string ArrayText(const std::vector<json::Value>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ',';
    // Raw texts are joined unchanged, inner white space included; an empty list gives [].
    text += items[i].raw();
  }
  text += ']';
  return text;
}

}  // namespace vivodareze::json
