// One vocabulary for the errors the synchronization meets: the database
// errors of both client generations, however deeply the system wrapped them,
// and the transport failures DescribeError explains.
//
// A first-generation error is judged by its innermost cause (the client's
// Cause hook, which package start-up points at the system's own); a
// second-generation error anywhere along the chain. Each predicate answers
// true when either generation's test holds; no error is never matched.
#pragma once

#include <cstdint>
#include <string>

#include "platform/json/value.h"
#include "platform/runtime/error.h"

namespace vivodareze::sorveldb {

bool IsSorvelError(const Error& err);
// The first generation ignores the error flag here; the second requires it.
bool IsSorvelErrorWithCode(const Error& err, int64_t code);
bool IsNotFound(const Error& err);
bool IsDataSourceNotFound(const Error& err);
bool IsDatabaseNotFound(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsPreconditionFailed(const Error& err);
bool IsRequestTimeout(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalidRequest(const Error& err);
bool IsNoMoreDocuments(const Error& err);
bool IsExternalStorageError(const Error& err);

// Ready-made first-generation errors (404 and 412, no number, no message).
extern const Error NotFoundError;
extern const Error PreconditionFailedError;

// The error with a short explanation of a transport-level failure in front,
// then marked "Temporary" and "Timeout" where it is one; other errors come
// back unchanged.
Error DescribeError(Error err);

// The "_key" of a document, which must be an object with a string "_key".
Result<std::string> ExtractKeyRev(const json::Value& document);

}  // namespace vivodareze::sorveldb
