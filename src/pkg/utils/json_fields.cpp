#include "pkg/utils/json_fields.h"

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

namespace vivodareze::utils {
namespace {

template <class T>
FieldValue<T> Get(const nlohmann::json& obj, std::string_view fieldName, T defaultValue, bool mustExist,
                  std::string_view wanted, const std::function<bool(const nlohmann::json&)>& is_kind,
                  const std::function<T(const nlohmann::json&)>& take) {
  const nlohmann::json* v = nullptr;
  if (obj.is_object()) {
    auto it = obj.find(std::string(fieldName));
    if (it != obj.end()) v = &*it;
  }
  if (v == nullptr) {
    if (!mustExist) return {std::move(defaultValue), {}};
    return {std::move(defaultValue), Errorf("could not find '{}' field", fieldName)};
  }
  if (v->is_null()) return {std::move(defaultValue), {}};
  if (!is_kind(*v)) {
    return {std::move(defaultValue),
            Errorf("expected '{}' field to be type of {}, got {}", fieldName, wanted, v->type_name())};
  }
  return {take(*v), {}};
}

bool IsObjectList(const nlohmann::json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const nlohmann::json& e) { return e.is_object(); });
}

std::vector<nlohmann::json> ToList(const nlohmann::json& v) { return std::vector<nlohmann::json>(v.begin(), v.end()); }

}  // namespace

FieldValue<double> GetNumberFromMap(const nlohmann::json& obj, std::string_view fieldName, double defaultValue,
                                    bool mustExist) {
  return Get<double>(
      obj, fieldName, defaultValue, mustExist, "number", [](const auto& v) { return v.is_number(); },
      [](const auto& v) { return v.template get<double>(); });
}

FieldValue<bool> GetBoolFromMap(const nlohmann::json& obj, std::string_view fieldName, bool defaultValue,
                                bool mustExist) {
  return Get<bool>(
      obj, fieldName, defaultValue, mustExist, "boolean", [](const auto& v) { return v.is_boolean(); },
      [](const auto& v) { return v.template get<bool>(); });
}

FieldValue<std::string> GetStringFromMap(const nlohmann::json& obj, std::string_view fieldName,
                                         std::string defaultValue, bool mustExist) {
  return Get<std::string>(
      obj, fieldName, std::move(defaultValue), mustExist, "string", [](const auto& v) { return v.is_string(); },
      [](const auto& v) { return v.template get<std::string>(); });
}

FieldValue<std::vector<nlohmann::json>> GetListFromMap(const nlohmann::json& obj, std::string_view fieldName,
                                                       std::vector<nlohmann::json> defaultValue, bool mustExist) {
  return Get<std::vector<nlohmann::json>>(
      obj, fieldName, std::move(defaultValue), mustExist, "array", [](const auto& v) { return v.is_array(); },
      ToList);
}

FieldValue<nlohmann::json> GetObjectFromMap(const nlohmann::json& obj, std::string_view fieldName,
                                            nlohmann::json defaultValue, bool mustExist) {
  return Get<nlohmann::json>(
      obj, fieldName, std::move(defaultValue), mustExist, "object", [](const auto& v) { return v.is_object(); },
      [](const auto& v) { return v; });
}

FieldValue<std::vector<nlohmann::json>> GetObjectListFromMap(const nlohmann::json& obj, std::string_view fieldName,
                                                             std::vector<nlohmann::json> defaultValue,
                                                             bool mustExist) {
  return Get<std::vector<nlohmann::json>>(obj, fieldName, std::move(defaultValue), mustExist, "array of objects",
                                          IsObjectList, ToList);
}

void SortSliceInMap(std::string_view field, nlohmann::json& m) {
  if (!m.is_object()) return;
  auto it = m.find(std::string(field));
  if (it == m.end() || !it->is_array() || it->empty()) return;
  std::vector<std::string> texts;
  for (const auto& e : *it) {
    if (!e.is_string()) return;
    texts.push_back(e.get<std::string>());
  }
  std::sort(texts.begin(), texts.end());
  *it = texts;
}

}  // namespace vivodareze::utils
