// The direct queue's fetch and commit, made once over the worker on a
// worker and once over the master on a master.
#include <charconv>
#include <future>

#include "platform/http/responder.h"
#include "services/server/context.h"
#include "services/server/handlers.h"
#include "services/server/server.h"

namespace vivodareze::services::server {
namespace {

// The caller's token under AuthTokenBearer: the master's proxy calls the
// worker with it, the worker ignores it.
Context withBearer(const http::Request& r) {
  auto token = getBearerToken(r);
  return WithValue(r.context, AuthTokenBearer, token ? *token : std::string());
}

}  // namespace

std::string DirectMQFetchBody(const std::vector<DirectMQMessage>& messages) {
  if (messages.empty()) return "{}\n";
  size_t size = 16;
  for (const auto& m : messages) size += (m.Message ? m.Message->size() : 4) + 40;
  std::string body;
  body.reserve(size);
  body += "{\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += "{\"offset\":";
    char digits[24];
    body.append(digits, std::to_chars(digits, digits + sizeof digits, messages[i].Offset).ptr);
    body += ",\"message\":";
    body += messages[i].Message ? std::string_view(*messages[i].Message) : std::string_view("null");
    body += '}';
  }
  body += "]}\n";
  return body;
}

RouteHandler Server::directMQGetDirectMQMessages(std::shared_ptr<InternalDirectMQAPI> api) const {
  return [api = std::move(api)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    Context ctx = withBearer(r);
    std::string name = p.ByName("name");
    auto answer = [](Result<client::PassedBody> body) {
      http::ResponseWriter out;
      if (!body) {
        handleError(out, body.error());
      } else {
        out.header().Set("Content-Type", "application/json");
        out.WriteHeader(200);
        out.Write(std::move(body->body));  // handed to the server, not copied
        out.KeepWhileSending(std::move(body->hold));
      }
      return out;
    };
    // A long poll holds no thread: the fetch is registered and this handler
    // returns; the publish, the hold's end or the request's end answers it.
    // A fetch dropped unanswered drops the Responder, which answers 500.
    if (http::Responder later = w.AnswerLater()) {
      auto responder = std::make_shared<http::Responder>(std::move(later));
      api->HoldDirectMQAnswer(ctx, name, [responder, answer](Result<client::PassedBody> body) {
        responder->Send(answer(std::move(body)));
      });
      return;
    }
    // Served without a server (which always offers a late answer): waits.
    auto promise = std::make_shared<std::promise<Result<client::PassedBody>>>();
    auto future = promise->get_future();
    api->HoldDirectMQAnswer(ctx, name,
                            [promise](Result<client::PassedBody> body) { promise->set_value(std::move(body)); });
    promise.reset();
    try {
      w = answer(future.get());
    } catch (const std::future_error&) {
      w = http::ResponseWriter();
      writeError(w, 500, "the fetch was dropped without an answer");
    }
  };
}

RouteHandler Server::directMQCommitDirectMQMessage(std::shared_ptr<InternalDirectMQAPI> api) const {
  return [api = std::move(api)](http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    Context ctx = withBearer(r);
    client::CommitDirectMQMessageRequest req;
    if (auto parsed = parseBody(r, req); !parsed) return handleError(w, parsed.error());
    answerEmpty(w, api->CommitDirectMQMessage(ctx, p.ByName("name"), req.Offset));
  };
}

}  // namespace vivodareze::services::server
