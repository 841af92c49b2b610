// Calls whose answers are read as they arrive (document lists, the
// write-ahead-log tail, key exchanges): the status is checked before the body
// is touched, and a refused answer becomes the database's error from a
// bounded read of its body, so a broken or hostile server cannot make the
// caller hold an endless error body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/v2/connection/connection.h"

namespace vivodareze::quorvex::v2::connection {

// The most bytes of a refused answer that are read for its error members.
inline constexpr size_t kErrorBodyBytes = size_t{1} << 20;

// The database's error for a refused answer: the error members of its body
// (as far as they decode) with the status as the error's code.
Error AnswerError(const Connection& conn, const Response& response, std::string_view body);

// Sends the request for an answer read as a stream. A status outside
// `allowed` fails: the body is read up to kErrorBodyBytes and closed, and the
// error is AnswerError of it (with decode_error false, of no body: the status
// alone). Otherwise the open reply; the caller reads the body and closes it.
Result<StreamReply> StreamCall(const Context& ctx, Connection& conn, Request& request, const std::vector<int>& allowed,
                               bool decode_error = true);

}  // namespace vivodareze::quorvex::v2::connection
