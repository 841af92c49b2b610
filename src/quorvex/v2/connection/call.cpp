/*
 * Turns an operation into one request on a Connection. The functions named after HTTP methods go
 * through Call to CallWithChecks, which builds the request, applies the modifiers, adds the
 * headers taken from the context and sends it. Modifiers are closures that own copies of their
 * arguments, so they can outlive the values they were made from.
 */
#include "quorvex/v2/connection/call.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/ranges.h>

#include <fmt/format.h>

namespace vivodareze::quorvex::v2::connection {

// When set, the flags are appended to the driver header in parentheses, joined by commas.
const ContextKey<std::vector<std::string>> kDriverFlags("sorveldb-driver-flags");
// The queue-time header is sent only when this is present and true.
const ContextKey<bool> kUseQueueTimeout("sorveldb-use-queue-timeout");
// Takes precedence over the context's deadline as the source of the queue time.
const ContextKey<Duration> kMaxQueueTimeSeconds("sorveldb-max-queue-time-seconds");

// An empty optional is handed to SetBody too. The closure keeps its body, so the modifier can be
// applied more than once.
RequestModifier WithBody(std::optional<BodyValue> body) {
  return [body = std::move(body)](Request& r) { return r.SetBody(body); };
}

RequestModifier WithQuery(std::string key, std::string value) {
  return [key = std::move(key), value = std::move(value)](Request& r) {
    r.AddQuery(key, value);
    return Ok();
  };
}

RequestModifier WithFragment(std::string fragment) {
  return [fragment = std::move(fragment)](Request& r) {
    r.SetFragment(fragment);
    return Ok();
  };
}

RequestModifier WithTransactionID(std::string id) {
  return [id = std::move(id)](Request& r) {
    r.AddHeader(std::string(kTransactionHeader), id);
    return Ok();
  };
}

// For 0.000125 the search stops at three digits with "1.25e-04". The exponent is -4, so the fixed
// form needs 3 - 1 + 4 = 6 decimals and gives "0.000125". For 30 the count would be -1 and is
// raised to 0, giving "30".
std::string FormatSeconds(double seconds) {
  // The shortest digits that read back as the same number, then the general
  // form: the exponent form when the exponent is below -4 or 6 and up.
  std::string sci;
  int digits = 1;
  // Seventeen significant digits are enough for any finite double to read back exactly, so for
  // such a value the loop ends by the break, with digits holding the count used.
  for (; digits <= 17; ++digits) {
    sci = fmt::format("{:.{}e}", seconds, digits - 1);
    if (std::strtod(sci.c_str(), nullptr) == seconds) break;
  }
  size_t e = sci.find('e');
  int exponent = std::atoi(sci.c_str() + e + 1);
  if (exponent < -4 || exponent >= 6) return sci;
  int decimals = std::max(digits - 1 - exponent, 0);
  return fmt::format("{:.{}f}", seconds, decimals);
}

RequestModifier GlobalSettings(const Context& ctx) {
  // The context is captured by value, and the time left is measured when the modifier runs, not
  // when it is made.
  return [ctx](Request& r) -> Result<void> {
    std::string value = fmt::format("quorvex-v2/{}", kDriverVersion);
    if (const auto* flags = ctx.Value(kDriverFlags)) value = fmt::format("{} ({})", value, fmt::join(*flags, ","));
    r.AddHeader(std::string(kDriverHeader), value);
    const bool* use_queue = ctx.Value(kUseQueueTimeout);
    if (use_queue && *use_queue) {
      std::optional<double> seconds;
      // An explicit maximum wins over the deadline. With neither, seconds stays empty and no
      // queue-time header is added.
      if (const Duration* max = ctx.Value(kMaxQueueTimeSeconds)) {
        seconds = std::chrono::duration<double>(*max).count();
      } else if (auto deadline = ctx.Deadline()) {
        seconds = std::chrono::duration<double>(*deadline - ctx.clock().Now()).count();
      }
      if (seconds) r.AddHeader(std::string(kQueueTimeHeader), FormatSeconds(*seconds));
    }
    return Ok();
  };
}

// The first modifier that fails ends the call before anything is sent. The request is owned here
// and lives until Do returns.
Result<Response> CallWithChecks(const Context& ctx, Connection& conn, const std::string& method, const std::string& path,
                                const Target& output, const std::vector<int>& allowed, const Modifiers& modifiers) {
  auto req = conn.NewRequest(method, {path});
  if (!req) return Failure(req.error());
  for (const auto& modify : modifiers) {
    // Empty entries are skipped, so a list may contain a modifier that was never set.
    if (!modify) continue;
    if (auto r = modify(**req); !r) return Failure(r.error());
  }
  if (auto r = GlobalSettings(ctx)(**req); !r) return Failure(r.error());
  return conn.Do(ctx, **req, output, allowed);
}

Result<Response> Call(const Context& ctx, Connection& conn, const std::string& method, const std::string& path,
                      const Target& output, const Modifiers& modifiers) {
  // The empty allowed list lets a 401 come back as a reply, which is the form the renewing wrapper
  // in auth.cpp reacts to.
  return CallWithChecks(ctx, conn, method, path, output, {}, modifiers);
}

namespace {

// Works on a copy, leaving the caller's list unchanged. The body goes last, so SetBody runs after
// the caller's modifiers even when the body is empty.
Modifiers WithBodyLast(const Modifiers& modifiers, std::optional<BodyValue> body) {
  Modifiers all = modifiers;
  all.push_back(WithBody(std::move(body)));
  return all;
}

}  // namespace

Result<Response> CallGet(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                         const Modifiers& modifiers) {
  return Call(ctx, conn, "GET", path, output, modifiers);
}
Result<Response> CallHead(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                          const Modifiers& modifiers) {
  return Call(ctx, conn, "HEAD", path, output, modifiers);
}
Result<Response> CallDelete(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                            const Modifiers& modifiers) {
  return Call(ctx, conn, "DELETE", path, output, modifiers);
}
Result<Response> CallPost(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                          std::optional<BodyValue> body, const Modifiers& modifiers) {
  return Call(ctx, conn, "POST", path, output, WithBodyLast(modifiers, std::move(body)));
}
Result<Response> CallPut(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                         std::optional<BodyValue> body, const Modifiers& modifiers) {
  return Call(ctx, conn, "PUT", path, output, WithBodyLast(modifiers, std::move(body)));
}
Result<Response> CallPatch(const Context& ctx, Connection& conn, const std::string& path, const Target& output,
                           std::optional<BodyValue> body, const Modifiers& modifiers) {
  return Call(ctx, conn, "PATCH", path, output, WithBodyLast(modifiers, std::move(body)));
}

}  // namespace vivodareze::quorvex::v2::connection
