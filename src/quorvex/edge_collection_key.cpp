#include "quorvex/edge_collection_key.h"

#include <fmt/format.h>

#include "platform/json/value.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

Result<std::string> GetKeyFromDocument(const Body& document) {
  Body::Kind kind = document.kind();
  if (kind == Body::Kind::kNull) return Failure(NewInvalidArgumentError("Document is nil"));
  if (kind != Body::Kind::kMap && kind != Body::Kind::kRecord) {
    return Failure(NewInvalidArgumentError(fmt::format("Document must be struct or map. Got {}", document.KindName())));
  }
  // Both kinds are looked at through their JSON: a record writes its fields
  // under their JSON names, so its "_key" field is the member "_key".
  auto text = document.JSON();
  if (!text) return Failure(text.error());
  auto value = json::Parse(*text);
  if (!value) return Failure(value.error());
  const json::Value* key = value->Find("_key");
  bool is_map = kind == Body::Kind::kMap;
  if (key == nullptr || key->is_null()) {
    return Failure(NewInvalidArgumentError(is_map ? "Document contains no '_key' entry"
                                                  : "Document contains no '_key' field"));
  }
  // A key is a text; a number in its place would reach the path in a form
  // the server never gave it.
  if (key->kind() != json::Kind::kString) {
    return Failure(NewInvalidArgumentError(
        fmt::format("Document '_key' must be a string, got {}", json::KindName(key->kind()))));
  }
  return key->string();
}

}  // namespace vivodareze::quorvex
