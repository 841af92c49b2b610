// One request of the routes that answer with a single JSON value, as most
// calls of the client send it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/body.h"
#include "quorvex/connection.h"
#include "quorvex/target.h"

namespace vivodareze::quorvex {

// Sends method on path: query (when given) sets the query parameters, then
// the body when given and the context's request options when options is set.
// A status outside accepted fails the call; otherwise the answer, or its
// member field when not empty, is read into target (nothing is read for an
// empty target). Every failure passes through the stack hook.
Result<void> CallRoute(Connection& conn, const Context& ctx, std::string_view method, const std::string& path,
                       const Body* body, bool options, std::initializer_list<int> accepted, const Target& target,
                       std::string_view field = "", const std::function<void(Request&)>& query = nullptr);

}  // namespace vivodareze::quorvex
