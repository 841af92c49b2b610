// Helpers of the operation files of the REST client (not for other packages).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "client/client_rest_internal.h"
#include "platform/json/json.h"

namespace vivodareze::client::internal {

// A path argument: a name or ID that goes into the path as one escaped
// segment; `what` names it in the error for an empty value.
struct Arg {
  std::string_view value;
  std::string_view what;
};
using Piece = std::variant<std::string_view, Arg>;

// The path joined from its pieces (JoinPath), arguments escaped with
// PathSegment; fails before anything is sent when an argument is empty.
Result<std::string> BuildPath(std::initializer_list<Piece> pieces);

// A decoder that reads the answer into `out`.
template <class T>
Decoder Into(T& out) {
  return [&out](std::string_view body) { return json::UnmarshalInto(body, out); };
}

}  // namespace vivodareze::client::internal

// Declares `const std::string& var` as the path built from the pieces, or
// returns the failure.
#define VZ_CLIENT_PATH(var, ...)                                    \
  auto var##_result = ::vivodareze::client::internal::BuildPath(__VA_ARGS__); \
  if (!var##_result) return ::vivodareze::Failure(var##_result.error());      \
  const std::string& var = *var##_result

// Declares `const std::string& var` as the JSON of the record, or returns the
// encoding failure (nothing has been sent).
#define VZ_CLIENT_BODY(var, record)                                 \
  auto var##_result = ::vivodareze::json::Marshal(record);          \
  if (!var##_result) return ::vivodareze::Failure(var##_result.error()); \
  const std::string& var = *var##_result
