/*
 * Runs a small HTTP server on the loopback address in front of a local message queue, so that
 * remote queue clients can be tested over real requests. Start wires the routes to handlers that
 * work on one shared State, which holds the tokens, request counts and pending injected faults
 * under a mutex. A client first gets a topic token from the endpoint route with a master token,
 * then fetches and commits with that topic token. Tests steer the next answers through the Fail,
 * Lose and Revoke methods and read the counts back while the server runs on its own thread.
 */
#include "services/mqueue/direct/testing/loopback_holder.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>

#include <fmt/format.h>

#include "client/internal_records.h"
#include "platform/http/responder.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "services/mqueue/direct/errors.h"
#include "services/server/handlers.h"
#include "services/server/server.h"
#include "services/server/unimplemented_api.h"

namespace vivodareze::services::mqueue::direct::testing {

// Shared by the handlers, the server and the holder through shared_ptr. The mutex guards the maps,
// counters and last_renewed; local, options and url are written only in Start, before the serving
// thread begins, and are read without it.
struct LoopbackHolder::State : public services::server::UnimplementedWorkerAPI {
  std::shared_ptr<DirectLocalMQ> local;
  Options options;
  std::mutex mu;
  std::map<std::string, int, std::less<>> requests;
  std::map<std::string, std::pair<int, int>, std::less<>> failures;  // route -> (status, count)
  int lost_commit_answers = 0;
  std::set<std::string, std::less<>> master_tokens;
  std::map<std::string, std::string, std::less<>> topic_tokens;  // token -> topic
  std::string last_renewed;
  int issued = 0;
  std::string url;

  Result<void> Health(const Context&) override { return Ok(); }
  // A token opens only the topic it was issued for; an unknown or revoked one is simply not found.
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    std::lock_guard lock(mu);
    auto it = topic_tokens.find(token);
    return it != topic_tokens.end() && it->second == channel;
  }

  void Count(std::string_view route) {
    std::lock_guard lock(mu);
    ++requests[std::string(route)];
  }
  // The injected failure's status for the route, or 0.
  int TakeFailure(std::string_view route) {
    std::lock_guard lock(mu);
    auto it = failures.find(route);
    // A used-up entry stays in the map with count 0. After FailNext("messages", 503, 2) two calls
    // return 503 and the third returns 0, which lets the request through.
    if (it == failures.end() || it->second.second == 0) return 0;
    --it->second.second;
    return it->second.first;
  }
  bool TakeLostCommitAnswer() {
    std::lock_guard lock(mu);
    if (lost_commit_answers == 0) return false;
    --lost_commit_answers;
    return true;
  }
  // Takes the mutex itself, so it must not be called with mu held. One counter serves all kinds,
  // which keeps tokens distinct: "topic-1" may be followed by "master-2".
  std::string Issue(std::string_view kind) {
    std::lock_guard lock(mu);
    return fmt::format("{}-{}", kind, ++issued);
  }
};

namespace {

using State = LoopbackHolder::State;

// A route handler that counts the request and answers an injected failure.
http::RouteHandler Route(std::shared_ptr<State> s, std::string route, http::RouteHandler next) {
  return [s = std::move(s), route = std::move(route), next = std::move(next)](
             http::ResponseWriter& w, http::Request& r, const http::Params& p) {
    // An injected failure skips the handler altogether, so a failed commit leaves the queue as it
    // was and a failed renewal issues no token.
    if (int status = s->TakeFailure(route); status != 0) {
      services::server::writeError(w, status, "injected failure");
      return;
    }
    next(w, r, p);
  };
}

// Counts every request of the route before its authentication runs.
services::server::authenticator Counting(std::shared_ptr<State> s, std::string route, services::server::authenticator next) {
  return [s = std::move(s), route = std::move(route), next = std::move(next)](const http::Request& r,
                                                                              const http::Params& p) {
    // Counted before the check, so a request refused for its token shows up in Requests too.
    s->Count(route);
    return next(r, p);
  };
}

// The answer of a fetch: the held bytes go into it as they are (they are
// JSON already).
http::ResponseWriter FetchAnswerOf(const FetchAnswer& got) {
  http::ResponseWriter w;
  if (!got) {
    services::server::writeError(w, got.error() == NoSuchChannelError ? 404 : 500, got.error().Text());
    return w;
  }
  std::string body;
  if (got->empty()) {
    body = "{}";
  } else {
    // Room for the whole text, to avoid growing a large body: the outer frame takes 15 characters,
    // and each message adds 23 of punctuation and keys plus at most 20 for a 64-bit offset, 43 in
    // all and below the 48 reserved.
    size_t size = 16;
    for (const auto& m : *got) size += services::mqueue::Size(m.Message) + 48;
    body.reserve(size);
    body += "{\"messages\":[";
    for (size_t i = 0; i < got->size(); ++i) {
      const auto& m = (*got)[i];
      if (i) body += ',';
      // As the worker's own route writes it: no formatted text per message.
      body += "{\"offset\":";
      // A 64-bit number needs at most 20 characters with its sign, so to_chars cannot run out of
      // room here.
      char digits[24];
      body.append(digits, std::to_chars(digits, digits + sizeof digits, m.Offset).ptr);
      body += ",\"message\":";
      body += services::mqueue::View(m.Message);
      body += '}';
    }
    body += "]}";
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(std::move(body));  // handed to the server, not copied
  return w;
}

// A held fetch holds no thread: the handler registers it and returns, and
// the publish, the topic's removal, the hold's end or the request's end
// answers it.
void Messages(State& s, http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  // This mode blocks the calling thread for up to fetch_timeout, which is why Start registers the
  // route differently for it.
  if (s.options.waiting_fetch) {
    w = FetchAnswerOf(s.local->GetDirectMQMessages(r.context, p.ByName("name"), s.options.fetch_timeout));
    return;
  }
  auto later = std::make_shared<http::Responder>(w.AnswerLater());
  if (!*later) {
    // Not offered (a writer of no server): the fetch waits here.
    std::promise<FetchAnswer> answered;
    // The callback may refer to the local promise because get() below keeps this frame waiting
    // until the answer is set.
    s.local->HoldFetch(r.context, p.ByName("name"), s.options.fetch_timeout,
                       [&answered](FetchAnswer got) { answered.set_value(std::move(got)); });
    w = FetchAnswerOf(answered.get_future().get());
    return;
  }
  // The callback owns the responder and captures neither w nor r, since it may run after this
  // handler has returned.
  s.local->HoldFetch(r.context, p.ByName("name"), s.options.fetch_timeout,
                     [later](FetchAnswer got) { later->Send(FetchAnswerOf(got)); });
}

void Commit(State& s, http::ResponseWriter& w, http::Request& r, const http::Params& p) {
  client::CommitDirectMQMessageRequest req;
  if (auto parsed = services::server::parseBody(r, req); !parsed) {
    services::server::handleError(w, parsed.error());
    return;
  }
  // The commit also frees the offsets before this one: with 0, 1 and 2 held, committing 1 leaves
  // only 2.
  auto done = s.local->CommitDirectMQMessage(r.context, p.ByName("name"), req.Offset);
  if (!done) {
    // An offset that is not held is answered 400, as a worker does.
    services::server::writeError(w, done.error() == NoSuchChannelError ? 404 : 400, done.error().Text());
    return;
  }
  // Checked only after the queue has carried out the commit, so the client sees a 503 for work
  // that is done and its retry meets an offset no longer held. A commit that failed above does not
  // use up a lost answer.
  if (s.TakeLostCommitAnswer()) {
    services::server::writeError(w, 503, "answer lost");
    return;
  }
  (void)services::server::sendJSON(w, 200);
}

}  // namespace

// Returns a failure if a route cannot be registered or the port cannot be opened; the half-built
// holder is then destroyed without a server or thread.
Result<std::unique_ptr<LoopbackHolder>> LoopbackHolder::Start(std::shared_ptr<DirectLocalMQ> local,
                                                              Options options) {
  // The environment can only switch the waiting mode on. This must come before options is copied
  // into State, so that Messages and the route registration below choose the same mode.
  if (const char* waiting = std::getenv("VZ_HOLDER_WAITING_FETCH"); waiting != nullptr && waiting[0] == '1') {
    options.waiting_fetch = true;
  }
  auto s = std::make_shared<State>();
  s->local = std::move(local);
  s->options = options;
  s->master_tokens.insert(options.master_token);
  std::unique_ptr<LoopbackHolder> holder(new LoopbackHolder(s));
  holder->options_ = options;

  services::server::ServerConfig config;
  config.DisableTLS = true;
  // Port 0 lets the system pick a free one; the real address is known only after Listen.
  config.Address = "127.0.0.1:0";
  services::server::ServerDependencies deps;
  deps.Worker = s;
  auto srv = services::server::NewServer(config, deps);

  // Looks in the live token set on each request, so a revocation takes effect with the next one.
  auto master_auth = [s](const http::Request& r, const http::Params&) -> Result<Context> {
    auto token = services::server::getBearerToken(r);
    if (!token) return Failure(token.error());
    std::lock_guard lock(s->mu);
    if (!s->master_tokens.contains(*token)) return Failure(New("Invalid token"));
    return r.context;
  };
  auto worker_auth = [srv](const http::Request& r, const http::Params& p) { return srv->directMQTokenWorkerAuth(r, p); };

  holder->router_ = std::make_unique<http::Router>();
  http::Router& router = *holder->router_;
  auto endpoint = [s](http::ResponseWriter& w, http::Request&, const http::Params& p) {
    client::DirectMQTopicEndpoint answer;
    // The extra endpoints go first, so a client that tries them in order meets them before the
    // real one.
    answer.Endpoint = client::Endpoint(s->options.endpoints_before);
    answer.Endpoint.push_back(s->url);
    // Issued before the lock below is taken, as Issue locks the same mutex. The topic need not
    // exist, and tokens issued earlier stay valid.
    answer.Token = s->Issue("topic");
    answer.TokenTTL = s->options.topic_token_ttl;
    {
      std::lock_guard lock(s->mu);
      s->topic_tokens[answer.Token] = p.ByName("name");
    }
    (void)services::server::sendJSON(w, 200, answer);
  };
  auto renew = [s](http::ResponseWriter& w, http::Request& r, const http::Params&) {
    client::DirectMQTokenRequest req;
    if (auto parsed = services::server::parseBody(r, req); !parsed) {
      services::server::handleError(w, parsed.error());
      return;
    }
    client::DirectMQToken answer{s->Issue("master"), s->options.master_token_ttl};
    {
      std::lock_guard lock(s->mu);
      // Records the token the client sent, not the new one. The old token also remains valid until
      // it is revoked, so a test can tell which of the two a client goes on using.
      s->last_renewed = req.Token;
      s->master_tokens.insert(answer.Token);
    }
    (void)services::server::sendJSON(w, 200, answer);
  };
  struct RouteSpec {
    const char* method;
    const char* path;
    const char* name;
    services::server::authenticator auth;
    http::RouteHandler handler;
  };
  const RouteSpec routes[] = {
      {"GET", "/_api/mq/direct/channel/:name/endpoint", "endpoint", master_auth, endpoint},
      {"POST", "/_api/mq/direct/token/renew", "renew", master_auth, renew},
      {"GET", "/_api/mq/direct/channel/:name/messages", "messages", worker_auth,
       [s](http::ResponseWriter& w, http::Request& r, const http::Params& p) { Messages(*s, w, r, p); }},
      {"POST", "/_api/mq/direct/channel/:name/commit", "commit", worker_auth,
       [s](http::ResponseWriter& w, http::Request& r, const http::Params& p) { Commit(*s, w, r, p); }},
  };
  for (const auto& route : routes) {
    std::vector<services::server::authenticator> methods{Counting(s, route.name, route.auth)};
    Result<void> r;
    // Only a fetch that never blocks may run on the I/O thread; in waiting mode it would stall
    // other connections, so it takes the ordinary path below.
    if (std::string_view(route.name) == "messages" && !options.waiting_fetch) {
      // Authentication is a look-up and the fetch only registers: the
      // handler runs on the I/O thread and answers later.
      http::RouteOptions options{.admit = services::server::admitAuth(methods),
                                 .non_blocking = true,
                                 .answers_later = true};
      r = router.Handle(route.method, route.path,
                        services::server::ctxr(services::server::auth(methods, Route(s, route.name, route.handler))),
                        std::move(options));
    } else {
      r = srv->handle(router, route.method, route.path, methods, Route(s, route.name, route.handler));
    }
    if (!r) return Failure(r.error());
  }
  // The masters' endpoint list, which the remote queue asks for at start.
  auto list = srv->handle(router, "GET", "/_api/endpoints", {master_auth},
                          [s](http::ResponseWriter& w, http::Request&, const http::Params&) {
                            client::EndpointsResponse answer;
                            answer.Endpoints = client::Endpoint{s->url};
                            (void)services::server::sendJSON(w, 200, answer);
                          });
  if (!list) return Failure(list.error());
  // A body of the asked size, without queue or authentication: the raw
  // throughput of the HTTP client and server to set queue figures against.
  auto raw = router.Handle("GET", "/_test/bytes/:size", [](http::ResponseWriter& w, http::Request&,
                                                           const http::Params& p) {
    // Text that is not a number gives 0 and an empty body; larger sizes are cut to 64 MiB, so
    // 100000000 yields 67108864 bytes.
    size_t size = std::strtoull(p.ByName("size").c_str(), nullptr, 10);
    w.WriteHeader(200);
    w.Write(std::string(std::min<size_t>(size, size_t{64} << 20), 'b'));
  });
  if (!raw) return Failure(raw.error());

  http::ServerOptions http_options;
  http_options.address = config.Address;
  router.Install(http_options);
  auto listening = http::Server::Listen(std::move(http_options));
  if (!listening) return Failure(listening.error());
  holder->server_ = std::move(*listening);
  // Set before the serving thread starts, because the endpoint handlers read it without a lock.
  s->url = "http://" + holder->server_->address();
  // The thread uses a plain pointer to the server, so server_ must outlive it; the destructor
  // joins first.
  holder->serving_ = std::thread([server = holder->server_.get()] { (void)server->Serve(); });
  return holder;
}

// Close lets Serve return, so it has to precede the join. Both checks matter when Start failed
// early and there is neither server nor thread.
LoopbackHolder::~LoopbackHolder() {
  if (server_) server_->Close();
  if (serving_.joinable()) serving_.join();
}

std::string LoopbackHolder::URL() const { return state_->url; }

// Counts since Start, including refused and failed requests; a route not yet asked gives 0.
int LoopbackHolder::Requests(std::string_view route) {
  std::lock_guard lock(state_->mu);
  auto it = state_->requests.find(route);
  return it == state_->requests.end() ? 0 : it->second;
}

// Replaces what was left of an earlier call for the route instead of adding to it; a count of 0
// cancels it.
void LoopbackHolder::FailNext(std::string_view route, int status, int count) {
  std::lock_guard lock(state_->mu);
  state_->failures[std::string(route)] = {status, count};
}

void LoopbackHolder::LoseNextCommitAnswers(int count) {
  std::lock_guard lock(state_->mu);
  state_->lost_commit_answers = count;
}

// Clients holding a topic token are refused from their next request on, but can still get a new
// one with a valid master token.
void LoopbackHolder::RevokeTopicTokens() {
  std::lock_guard lock(state_->mu);
  state_->topic_tokens.clear();
}

// Leaves a client no way back: renewing a token needs a valid master token as well.
void LoopbackHolder::RevokeMasterTokens() {
  std::lock_guard lock(state_->mu);
  state_->master_tokens.clear();
}

void LoopbackHolder::RevokeMasterToken(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->master_tokens.erase(token);
}

// Empty until the first renewal succeeds; returned as a copy made under the lock.
std::string LoopbackHolder::LastRenewedToken() {
  std::lock_guard lock(state_->mu);
  return state_->last_renewed;
}

}  // namespace vivodareze::services::mqueue::direct::testing
