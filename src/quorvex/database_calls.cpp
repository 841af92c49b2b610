/*
 * Carries one request of a database call from building to decoding, with the context's settings
 * applied on the side of the body that the call asks for. The first step to fail ends the
 * sequence, and its error gets its stack there, so callers hand it on unchanged. The path and
 * empty-name helpers serve callers while they prepare a call.
 */
#include "quorvex/database_calls.h"

#include "platform/url/escape.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::database_internal {

Error EmptyName() { return ApplyWithStack(NewInvalidArgumentError("name is empty")); }

std::string DatabasePath(const Database& db) { return JoinPath({"_db", url::PathEscape(db.Name())}); }

Result<ResponsePtr> Send(Connection& conn, const Context& ctx, const Call& call) {
  auto req = conn.NewRequest(call.method, call.path);
  if (!req) return Failure(ApplyWithStack(req.error()));
  if (call.options == ContextOptions::kBeforeBody) ApplyContextSettings(ctx, **req);
  if (call.body != nullptr) {
    if (auto r = (*req)->SetBody(*call.body); !r) return Failure(ApplyWithStack(r.error()));
  }
  if (call.options == ContextOptions::kAfterBody) ApplyContextSettings(ctx, **req);
  auto resp = conn.Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus(call.accepted); !r) return Failure(ApplyWithStack(r.error()));
  // Without a target the answer's body is not parsed, so calls such as the existence checks depend
  // on the status alone.
  if (!call.target.empty()) {
    if (auto r = (*resp)->ParseBody(call.field, call.target); !r) return Failure(ApplyWithStack(r.error()));
  }
  return resp;
}

}  // namespace vivodareze::quorvex::database_internal
