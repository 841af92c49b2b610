// The worker's block of the route table and its handlers: tasks, the
// cluster's JWT secret and the direct queue's channel tokens, called by the
// masters of the worker's data center; fetch and commit, called by the
// direct queue's readers with the channel's token.
#include "client/status_error.h"
#include "services/server/body_limits.h"
#include "services/server/handlers.h"
#include "services/server/server.h"

namespace vivodareze::services::server {

void Server::workerStartTask(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::StartTaskRequest req;
  if (auto parsed = parseBody(r, req); !parsed) return handleError(w, parsed.error());
  answerEmpty(w, deps_.Worker->StartTask(r.context, req));
}

void Server::workerStopTask(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  answerEmpty(w, deps_.Worker->StopTask(r.context, p.ByName("id")));
}

void Server::workerConfiguration(http::ResponseWriter& w, http::Request& r, const http::Params&) const {
  client::ConfigurationRequest req;
  if (auto parsed = parseBody(r, req); !parsed) return handleError(w, parsed.error());
  // An empty secret would make the worker sign its calls to its cluster with
  // an empty key; the worker keeps the secret it has.
  if (req.JWTSecret.empty()) {
    return handleError(w, WithMessage(client::BadRequestError, "the cluster JWT secret must not be empty"));
  }
  answerEmpty(w, deps_.Worker->Configure(r.context, req.JWTSecret));
}

void Server::workerSetDirectMQTopicToken(http::ResponseWriter& w, http::Request& r, const http::Params& p) const {
  client::SetDirectMQTopicTokenRequest req;
  if (auto parsed = parseBody(r, req); !parsed) return handleError(w, parsed.error());
  answerEmpty(w, deps_.Worker->SetDirectMQTopicToken(r.context, p.ByName("name"), req.Token, req.TokenTTL));
}

Result<void> Server::registerWorkerRoutes(http::Router& router) {
  auto bind = [this](void (Server::*fn)(http::ResponseWriter&, http::Request&, const http::Params&) const) {
    return RouteHandler([this, fn](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
      (this->*fn)(w, r, p);
    });
  };
  const Authenticators a = authenticators();
  VZ_TRY(handle(router, "POST", "/_api/task", {a.tokenAuth}, bind(&Server::workerStartTask), kCertificatesBody));
  VZ_TRY(handle(router, "PUT", "/_api/worker/configure", {a.tokenAuth}, bind(&Server::workerConfiguration),
                kSmallBody));
  VZ_TRY(handle(router, "DELETE", "/_api/task/:id", {a.tokenAuth}, bind(&Server::workerStopTask), kUnreadBody));
  VZ_TRY(handle(router, "POST", "/_api/mq/direct/channel/:name/commit", {a.directMQTokenWorkerAuth},
                directMQCommitDirectMQMessage(deps_.Worker), kSmallBody));
  VZ_TRY(handle(router, "POST", "/_api/mq/direct/channel/:name/token", {a.tokenAuth},
                bind(&Server::workerSetDirectMQTopicToken), kSmallBody));
  VZ_TRY(handle(router, "GET", "/_api/mq/direct/channel/:name/messages", {a.directMQTokenWorkerAuth},
                directMQGetDirectMQMessages(deps_.Worker),
                http::RouteOptions{.max_body_bytes = kUnreadBody, .answers_later = true}));
  return Ok();
}

}  // namespace vivodareze::services::server
