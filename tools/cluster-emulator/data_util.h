// Small answer helpers of the data routes.
#pragma once

#include <string>

#include "cluster-emulator/answer.h"
#include "cluster-emulator/data.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

// Builds the replies of the data routes in layers: each helper ends in Json, and the error helpers
// go through Err first, which hands one status to both the reply and its body so that the two
// agree.
inline Reply Json(int status, std::string body) { return Reply{status, std::move(body), {}}; }
inline Reply OkReply(std::string body) { return Json(200, std::move(body)); }
inline Reply Err(int status, int num, std::string_view message) { return Json(status, ErrorBody(status, num, message)); }
// The parser's own text is appended, so the client learns the reason.
inline Reply BadJSON(const Error& e) { return Err(400, kErrorCorruptedJson, "invalid JSON: " + e.Text()); }
inline Reply DatabaseNotFound(const std::string& db) { return Err(404, kErrorDatabaseNotFound, "database not found: " + db); }
inline Reply CollectionNotFound(const std::string& c) {
  return Err(404, kErrorCollectionNotFound, "collection or view not found: " + c);
}

}  // namespace vivodareze::emulator
