// The call functions through which every typed operation reaches the
// connection, and the request modifiers they apply.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quorvex/v2/connection/connection.h"

namespace vivodareze::quorvex::v2::connection {

RequestModifier WithBody(std::optional<BodyValue> body);
RequestModifier WithQuery(std::string key, std::string value);
RequestModifier WithFragment(std::string fragment);
RequestModifier WithTransactionID(std::string id);

// The identification and queue-time headers, from the call's context; the
// last modifier of every call.
RequestModifier GlobalSettings(const Context& ctx);

// Seconds in the shortest general form: 30, 1.5, 0.000125, 1e+06.
std::string FormatSeconds(double seconds);

// Makes the request (the URL path is one path part), runs the modifiers in
// order and then the global settings, and sends it with Do.
Result<Response> CallWithChecks(const Context& ctx, Connection& conn, const std::string& method, const std::string& path,
                                const Target& output, const std::vector<int>& allowed, const Modifiers& modifiers);
Result<Response> Call(const Context& ctx, Connection& conn, const std::string& method, const std::string& path,
                      const Target& output, const Modifiers& modifiers);

// Every status reaches the caller, who checks it.
Result<Response> CallGet(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                         const Modifiers& modifiers = {});
Result<Response> CallHead(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                          const Modifiers& modifiers = {});
Result<Response> CallDelete(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                            const Modifiers& modifiers = {});
Result<Response> CallPost(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                          std::optional<BodyValue> body, const Modifiers& modifiers = {});
Result<Response> CallPut(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                         std::optional<BodyValue> body, const Modifiers& modifiers = {});
Result<Response> CallPatch(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                           std::optional<BodyValue> body, const Modifiers& modifiers = {});

}  // namespace vivodareze::quorvex::v2::connection
