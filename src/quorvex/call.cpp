/*
 * Runs one request from creation to parsed answer, stopping at the first failure.
 */
#include "quorvex/call.h"

#include "quorvex/context_options.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex {

Result<void> CallRoute(Connection& conn, const Context& ctx, std::string_view method, const std::string& path,
                       const Body* body, bool options, std::initializer_list<int> accepted, const Target& target,
                       std::string_view field, const std::function<void(Request&)>& query) {
  auto req = conn.NewRequest(method, path);
  if (!req) return Failure(ApplyWithStack(req.error()));
  // An empty function tests false, so the default null query is simply skipped.
  if (query) query(**req);
  if (body != nullptr) {
    if (auto r = (*req)->SetBody(*body); !r) return Failure(ApplyWithStack(r.error()));
  }
  // Context settings come after the query and the body here, so they act on a request that already
  // has both.
  if (options) ApplyContextSettings(ctx, **req);
  auto resp = conn.Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  // The status is checked before parsing, so an error answer is never read into target.
  if (auto r = (*resp)->CheckStatus(accepted); !r) return Failure(ApplyWithStack(r.error()));
  if (target.empty()) return Ok();
  if (auto r = (*resp)->ParseBody(field, target); !r) return Failure(ApplyWithStack(r.error()));
  return Ok();
}

}  // namespace vivodareze::quorvex
