/*
 * Reads typed fields out of JSON objects and sorts string lists held in them. The getters hand Get
 * a kind name for error texts, a kind test and a conversion, and Get alone chooses between value,
 * default and error. SortSliceInMap goes the other way: it rebuilds the list as JSON text and
 * stores it back in the object.
 */
#include "pkg/utils/json_fields.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/json/writer.h"

namespace vivodareze::utils {
namespace {

// The order of the checks decides the outcome: absent, null, wrong kind, then the value. take runs
// only after is_kind has accepted the value, so conversions need no check of their own.
template <class T>
FieldValue<T> Get(const json::Value& obj, std::string_view fieldName, T defaultValue, bool mustExist,
                  std::string_view wanted, const std::function<bool(const json::Value&)>& is_kind,
                  const std::function<T(const json::Value&)>& take) {
  const json::Value* v = obj.Find(fieldName);
  if (v == nullptr) {
    if (!mustExist) return {std::move(defaultValue), {}};
    return {std::move(defaultValue), Errorf("could not find '{}' field", fieldName)};
  }
  // Tested before the kind, or a null would be reported as a mismatch. mustExist plays no part
  // here: a null field counts as present.
  if (v->is_null()) return {std::move(defaultValue), {}};
  if (!is_kind(*v)) {
    return {std::move(defaultValue),
            Errorf("expected '{}' field to be type of {}, got {}", fieldName, wanted, json::KindName(v->kind()))};
  }
  return {take(*v), {}};
}

bool Is(const json::Value& v, json::Kind kind) { return v.kind() == kind; }

// The kind test comes first, so items() is read only on an array. An empty array passes, as all_of
// is true for no elements; [{}, 1] fails as a whole, and the error names the kind of the list, not
// of the element.
bool IsObjectList(const json::Value& v) {
  return Is(v, json::Kind::kArray) &&
         std::all_of(v.items().begin(), v.items().end(), [](const json::Value& e) { return Is(e, json::Kind::kObject); });
}

std::vector<json::Value> ToList(const json::Value& v) { return std::vector<json::Value>(v.items().begin(), v.items().end()); }

}  // namespace

FieldValue<double> GetNumberFromMap(const json::Value& obj, std::string_view fieldName, double defaultValue,
                                    bool mustExist) {
  // strtod needs a zero-terminated text, hence the std::string copy. Integers above 2^53 may be
  // rounded: 9007199254740993 becomes 9007199254740992.
  return Get<double>(
      obj, fieldName, defaultValue, mustExist, "number", [](const auto& v) { return Is(v, json::Kind::kNumber); },
      [](const auto& v) { return std::strtod(std::string(v.number_text()).c_str(), nullptr); });
}

FieldValue<bool> GetBoolFromMap(const json::Value& obj, std::string_view fieldName, bool defaultValue,
                                bool mustExist) {
  return Get<bool>(
      obj, fieldName, defaultValue, mustExist, "boolean", [](const auto& v) { return Is(v, json::Kind::kBool); },
      [](const auto& v) { return v.boolean(); });
}

FieldValue<std::string> GetStringFromMap(const json::Value& obj, std::string_view fieldName,
                                         std::string defaultValue, bool mustExist) {
  return Get<std::string>(
      obj, fieldName, std::move(defaultValue), mustExist, "string",
      [](const auto& v) { return Is(v, json::Kind::kString); }, [](const auto& v) { return v.string(); });
}

FieldValue<std::vector<json::Value>> GetListFromMap(const json::Value& obj, std::string_view fieldName,
                                                    std::vector<json::Value> defaultValue, bool mustExist) {
  return Get<std::vector<json::Value>>(
      obj, fieldName, std::move(defaultValue), mustExist, "array",
      [](const auto& v) { return Is(v, json::Kind::kArray); }, ToList);
}

FieldValue<json::Value> GetObjectFromMap(const json::Value& obj, std::string_view fieldName,
                                         json::Value defaultValue, bool mustExist) {
  return Get<json::Value>(
      obj, fieldName, std::move(defaultValue), mustExist, "object",
      [](const auto& v) { return Is(v, json::Kind::kObject); }, [](const auto& v) { return v; });
}

FieldValue<std::vector<json::Value>> GetObjectListFromMap(const json::Value& obj, std::string_view fieldName,
                                                          std::vector<json::Value> defaultValue, bool mustExist) {
  return Get<std::vector<json::Value>>(obj, fieldName, std::move(defaultValue), mustExist, "array of objects",
                                       IsObjectList, ToList);
}

void SortSliceInMap(std::string_view field, json::FreeObject& m) {
  const json::Value* list = m.Find(field);
  if (list == nullptr || !Is(*list, json::Kind::kArray) || list->items().empty()) return;
  std::vector<std::string> texts;
  // m is not touched until every element has been checked, so ["b", 1, "a"] stops at the 1 and
  // stays unchanged.
  for (const json::Value& e : list->items()) {
    if (!Is(e, json::Kind::kString)) return;
    texts.push_back(e.string());
  }
  // Bytes are compared, not numbers or letters regardless of case: "10" sorts before "9" and "B"
  // before "a". Duplicates are kept.
  std::sort(texts.begin(), texts.end());
  json::Writer w;
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
  (void)m.SetRaw(field, w.Take());
}

}  // namespace vivodareze::utils
