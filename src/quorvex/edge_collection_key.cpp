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
  if (kind == Body::Kind::kRecord) {
    // The field itself, also when empty (its JSON may leave it out), and
    // only at the top: a "_key" of an embedded record does not count.
    auto field = document.KeyField();
    if (!field) return Failure(NewInvalidArgumentError("Document contains no '_key' field"));
    if (!*field) return Failure(NewInvalidArgumentError(field->error().Text()));
    return **field;
  }
  // A map is looked at through its JSON, where its entries are the members.
  auto text = document.JSON();
  if (!text) return Failure(text.error());
  auto value = json::Parse(*text);
  if (!value) return Failure(value.error());
  const json::Value* key = value->Find("_key");
  if (key == nullptr || key->is_null()) return Failure(NewInvalidArgumentError("Document contains no '_key' entry"));
  // A key is a text; a number in its place would reach the path in a form
  // the server never gave it.
  if (key->kind() != json::Kind::kString) {
    return Failure(NewInvalidArgumentError(
        fmt::format("Document '_key' must be a string, got {}", json::KindName(key->kind()))));
  }
  return key->string();
}

}  // namespace vivodareze::quorvex
