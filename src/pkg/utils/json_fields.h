// Typed access to the fields of generic JSON objects (the platform's JSON
// values; a value taken out keeps pointing into the text it was parsed from).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/free_object.h"
#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::utils {

// A field's value (or the default) and what went wrong, if anything.
template <class T>
struct FieldValue {
  T value;
  Error err;
};

// Each returns, for the field `fieldName` of the object `obj`:
// - a value of the wanted kind: that value, no error;
// - a value of another kind: the default and the error
//   "expected '<field>' field to be type of <wanted>, got <found>";
// - null: the default, no error;
// - no such field: the default and "could not find '<field>' field" when
//   mustExist, else no error.
FieldValue<double> GetNumberFromMap(const json::Value& obj, std::string_view fieldName, double defaultValue,
                                    bool mustExist = true);
FieldValue<bool> GetBoolFromMap(const json::Value& obj, std::string_view fieldName, bool defaultValue,
                                bool mustExist = true);
FieldValue<std::string> GetStringFromMap(const json::Value& obj, std::string_view fieldName,
                                         std::string defaultValue, bool mustExist = true);
// A list of any values (a JSON array).
FieldValue<std::vector<json::Value>> GetListFromMap(const json::Value& obj, std::string_view fieldName,
                                                       std::vector<json::Value> defaultValue,
                                                       bool mustExist = true);
// An object.
FieldValue<json::Value> GetObjectFromMap(const json::Value& obj, std::string_view fieldName,
                                            json::Value defaultValue, bool mustExist = true);
// A list whose every element is an object.
FieldValue<std::vector<json::Value>> GetObjectListFromMap(const json::Value& obj, std::string_view fieldName,
                                                             std::vector<json::Value> defaultValue,
                                                             bool mustExist = true);

// Sorts, in place, the list of texts stored under `field` of the object `m`
// (byte order). A field that is absent, not a list, empty, or holds anything
// but texts is left as it is.
void SortSliceInMap(std::string_view field, json::FreeObject& m);

}  // namespace vivodareze::utils
