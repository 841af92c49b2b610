// The answers every emulated server gives: JSON bodies and the database's
// error body.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/runtime/clock.h"

namespace vivodareze::emulator {

// Error numbers of the database that the clients test for.
inline constexpr int kErrorBadParameter = 10;
inline constexpr int kErrorForbidden = 11;
inline constexpr int kErrorHttpNotFound = 404;
inline constexpr int kErrorHttpMethodNotAllowed = 405;
inline constexpr int kErrorCorruptedJson = 600;
inline constexpr int kErrorConflict = 1200;
inline constexpr int kErrorDocumentNotFound = 1202;
inline constexpr int kErrorCollectionNotFound = 1203;
inline constexpr int kErrorUniqueConstraintViolated = 1210;
inline constexpr int kErrorDatabaseNotFound = 1228;
inline constexpr int kErrorNotLeader = 1496;
inline constexpr int kErrorUnsupportedQuery = 1501;
inline constexpr int kErrorDuplicateName = 1207;
inline constexpr int kErrorIllegalName = 1208;
inline constexpr int kErrorCursorNotFound = 1600;
inline constexpr int kErrorUserNotFound = 1703;
inline constexpr int kErrorUserDuplicate = 1702;
inline constexpr int kErrorIndexNotFound = 1212;
inline constexpr int kErrorViewNotFound = 1203;
inline constexpr int kErrorServiceUnavailable = 503;

// Writes a JSON body with "application/json".
void WriteJSON(http::ResponseWriter& w, int status, std::string_view body);

// Writes {"error":true,"code":<status>,"errorNum":<num>,"errorMessage":"..."}.
void WriteError(http::ResponseWriter& w, int status, int error_num, std::string_view message);

// The error body alone.
std::string ErrorBody(int status, int error_num, std::string_view message);

// A time as the database writes it: "2024-05-01T12:00:00Z" (whole seconds, UTC).
std::string RFC3339(Time t);

}  // namespace vivodareze::emulator
