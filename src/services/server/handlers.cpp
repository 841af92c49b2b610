#include "services/server/handlers.h"

#include "client/status_error.h"
#include "pkg/errors/errors.h"
#include "platform/json/writer.h"
#include "services/server/server.h"

namespace vivodareze::services::server {

Result<void> sendJSONText(http::ResponseWriter& w, int status, const Result<std::string>& text) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (!text) return Failure(text.error());
  w.Write(*text);
  w.Write("\n");
  return Ok();
}

Result<void> sendJSON(http::ResponseWriter& w, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write("{}");
  return Ok();
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  client::ErrorResponse body{message.empty() ? std::string("Unknown error") : std::string(message)};
  auto text = json::Marshal(body);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  if (text) w.Write(*text);
}

std::pair<int, std::string> errorStatus(const Error& err) {
  if (auto [code, ok] = client::IsStatusError(err); ok) return {code, err.Text()};
  if (errors::IsContextDeadlineExpired(err)) return {408, err.Text()};
  if (errors::IsContextCanceled(err)) return {500, "context canceled: " + err.Text()};
  return {500, err.Text()};
}

void handleError(http::ResponseWriter& w, const Error& err) {
  auto [status, text] = errorStatus(err);
  writeError(w, status, text);
}

Error bodyParseError(const Error& decode_error) {
  return WithStack(WithMessage(client::BadRequestError, "Cannot parse request body: " + decode_error.Text()));
}

void Server::notFound(http::ResponseWriter& w, http::Request& r) const {
  requestLog_.Warn().Str("method", r.method).Str("path", r.path).Msg("path not found");
  http::WriteTextError(w, "404 page not found", 404);
}

void Server::getVersion(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  if (versionJSON_.empty()) {
    (void)sendJSON(w, 200, client::VersionInfo{config_.ProjectVersion, config_.ProjectBuild});
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(versionJSON_);
}

void Server::getRole(http::ResponseWriter& w, http::Request&, const http::Params&) const {
  (void)sendJSON(w, 200, client::RoleInfo{config_.Role});
}

void Server::getHealth(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  struct Empty {
    static constexpr auto Fields() { return record::Table(); }
  };
  Result<void> health;
  if (deps_.Master) {
    health = deps_.Master->Health(r.context);
  } else if (deps_.Worker) {
    health = deps_.Worker->Health(r.context);
  } else {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(404);
    w.Write("{}\n");
    return;
  }
  if (!health) return handleError(w, health.error());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write("{}\n");
}

}  // namespace vivodareze::services::server
