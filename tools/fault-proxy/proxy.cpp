/*
 * Forwards each request to one master and answers it from a callback once the master has replied,
 * losing the commits and fetches that the faults pick. Proxy::Start builds the transports and the
 * server, whose handler sorts the request, may drop a commit at once, and otherwise sends it on.
 * Handler and callbacks reach the transports, faults and log through one shared state, which
 * outlives the proxy for as long as a callback holds it. Close stops the server before it releases
 * the transports.
 */
#include "fault-proxy/proxy.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "platform/http/responder.h"
#include "platform/strings/fold.h"

namespace vivodareze::faultproxy {

// What the handler and the answers arriving later share; the transports'
// answers may come while the proxy closes, so they hold it, not the proxy.
struct Proxy::Shared {
  std::string upstream;
  std::shared_ptr<Faults> faults;
  std::function<void(std::string_view)> log;
  std::shared_ptr<httpclient::Transport> plain;
  // Presents the proxy's client certificate; null when it has none.
  std::shared_ptr<httpclient::Transport> with_certificate;

  void Log(std::string_view line) const {
    if (log) log(line);
  }
};

namespace {

enum class Kind { kOther, kFetch, kCommit };

// "/_api/mq/direct/channel/<name>/messages" (GET) is a fetch and ".../commit"
// (POST) a commit; the name is one segment.
Kind KindOf(const http::Request& r, std::string* channel) {
  // For "/_api/mq/direct/channel/orders/messages" the channel is "orders" and the rest
  // "/messages". The rest is compared whole, so "orders/x/commit" is no commit, and neither is a
  // GET of "orders/commit".
  constexpr std::string_view kPrefix = "/_api/mq/direct/channel/";
  std::string_view path = r.path;
  if (!path.starts_with(kPrefix)) return Kind::kOther;
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  // An empty name or a path that ends after the name is passed on like any other request.
  if (slash == 0 || slash == std::string_view::npos) return Kind::kOther;
  *channel = std::string(path.substr(0, slash));
  const std::string_view rest = path.substr(slash);
  if (rest == "/messages" && r.method == "GET") return Kind::kFetch;
  if (rest == "/commit" && r.method == "POST") return Kind::kCommit;
  return Kind::kOther;
}

// Fields of one hop, which each side of the proxy writes for itself.
bool HopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kFields = {
      "Connection", "Keep-Alive", "Proxy-Connection", "TE",   "Trailer",
      "Transfer-Encoding", "Upgrade", "Content-Length", "Host", "Expect"};
  for (std::string_view field : kFields) {
    // Header names are case-insensitive in HTTP, so "content-length" has to match as well.
    if (strings::EqualFold(name, field)) return true;
  }
  return false;
}

void AnswerDropped(http::ResponseWriter& w, const Proxy::Shared& shared, std::string_view what,
                   std::string_view channel) {
  shared.Log(fmt::format("{} {} (channel {})", what, kDroppedText, channel));
  http::WriteTextError(w, kDroppedText, 503);
}

void Handle(const std::shared_ptr<Proxy::Shared>& shared, http::ResponseWriter& w, http::Request& r) {
  std::string channel;
  const Kind kind = KindOf(r, &channel);
  Faults::CommitFate fate = Faults::CommitFate::kPass;
  // Drawn before the call, since a lost request must never reach the master. A fetch is drawn only
  // after the master answered it.
  if (kind == Kind::kCommit && shared->faults) fate = shared->faults->DecideCommit();
  if (fate == Faults::CommitFate::kLostRequest) return AnswerDropped(w, *shared, "commit (not carried out)", channel);

  httpclient::Request up;
  up.method = r.method;
  // Start has removed trailing slashes from the upstream, so the target's own leading slash is the
  // only one between them.
  up.url = shared->upstream + r.target;
  for (const auto& [name, value] : r.headers.all()) {
    if (!HopByHop(name)) up.headers.push_back({name, value});
  }
  // Moves the body out of the request, which must not be read for it after this.
  if (!r.body.empty()) up.body = std::make_shared<const std::string>(std::move(r.body));
  // A redirect goes back to the client as the master sent it.
  up.options.follow_redirects = false;
  const bool presented = r.tls && !r.tls->verified_chains.empty();
  // Falls back to the plain transport when the proxy has no client certificate, even for a client
  // that presented one.
  const auto& transport = presented && shared->with_certificate ? shared->with_certificate : shared->plain;

  auto responder = std::make_shared<http::Responder>(w.AnswerLater());
  // Runs after Handle has returned, so it captures copies and no reference to w or r.
  transport->DoAsync(r.context, up, [shared, responder, kind, fate, channel,
                                     client = r.context](Result<httpclient::Response> got) {
    http::ResponseWriter out;
    if (!got) {
      // A client that went away is no failure of the master's.
      if (!client.IsDone()) shared->Log(fmt::format("the master did not answer: {}", got.error().Text()));
      http::WriteTextError(out, "fault proxy: " + got.error().Text(), 502);
    } else if (got->status == 200 && kind == Kind::kFetch && shared->faults && shared->faults->DropFetch()) {
      // DropFetch is evaluated last in the condition above, so only fetches answered with 200 use
      // up a random number; errors of the master pass through unchanged.
      AnswerDropped(out, *shared, "fetch", channel);
    } else if (got->status == 200 && fate == Faults::CommitFate::kLostAnswer) {
      // The master has carried the commit out by now. If it answered with another status, the
      // chosen loss lapses and that answer passes.
      AnswerDropped(out, *shared, "commit (carried out)", channel);
    } else {
      for (const auto& header : got->headers) {
        // Add rather than overwrite keeps repeated fields, such as several Set-Cookie headers.
        if (!HopByHop(header.name)) out.header().Add(header.name, header.value);
      }
      out.WriteHeader(got->status);
      out.Write(std::move(got->body));
    }
    responder->Send(std::move(out));
  });
}

// The client certificate belongs to the transport's settings, not to a single request, hence one
// transport with it and one without.
Result<std::shared_ptr<httpclient::Transport>> NewTransport(const ProxyOptions& options, bool with_certificate) {
  httpclient::TLSSettings tls{.ca_pem = options.upstream_ca_pem};
  if (with_certificate) {
    tls.client_cert_pem = options.client_certificate_pem;
    tls.client_key_pem = options.client_key_pem;
  }
  return httpclient::Transport::New({.tls = std::move(tls), .http2 = false, .follow_redirects = false});
}

}  // namespace

Result<std::unique_ptr<Proxy>> Proxy::Start(ProxyOptions options) {
  if (options.upstream.empty()) return Failure(New("no upstream URL"));
  while (options.upstream.ends_with('/')) options.upstream.pop_back();
  auto shared = std::make_shared<Shared>();
  shared->upstream = options.upstream;
  shared->faults = options.faults;
  shared->log = options.log;
  auto plain = NewTransport(options, false);
  if (!plain) return Failure(plain.error());
  shared->plain = std::move(*plain);
  if (!options.client_certificate_pem.empty() && !options.client_key_pem.empty()) {
    auto with_certificate = NewTransport(options, true);
    if (!with_certificate) return Failure(with_certificate.error());
    shared->with_certificate = std::move(*with_certificate);
  }

  http::ServerOptions server_options;
  server_options.address = options.listen;
  server_options.tls = options.tls;
  // Captures the shared state and not the proxy, which does not exist yet at this point.
  server_options.handler = [shared](http::ResponseWriter& w, http::Request& r) { Handle(shared, w, r); };
  // Bodies as large as the masters take; the handler only starts the call
  // to the master, so it runs on the I/O thread and answers later.
  server_options.plan = [](const http::Request&) {
    // The limit is 64 << 20 = 67108864 bytes, or 64 MiB. non_blocking holds only while Handle
    // never waits, so blocking work added there would stall the I/O thread.
    return http::RequestPlan{.max_body_bytes = uint64_t{64} << 20, .non_blocking = true, .answers_later = true};
  };
  server_options.error_log = options.log;
  auto server = http::Server::Listen(std::move(server_options));
  if (!server) return Failure(server.error());

  std::unique_ptr<Proxy> proxy(new Proxy());
  proxy->shared_ = std::move(shared);
  proxy->server_ = std::move(*server);
  // The thread keeps a raw pointer to the server, so Close must join it before it destroys the
  // server.
  proxy->serve_ = std::thread([server = proxy->server_.get()] { (void)server->Serve(); });
  return proxy;
}

Proxy::~Proxy() { Close(); }

// To be called before Close, which leaves server_ null.
std::string Proxy::address() const { return server_->address(); }

uint16_t Proxy::port() const { return server_->port(); }

// The order matters: closing the server lets Serve return, the join waits for that, and only then
// are the transports and the server released. A later call finds server_ null and returns at once,
// so the destructor may follow an explicit Close.
void Proxy::Close() {
  if (!server_) return;
  server_->Close();
  if (serve_.joinable()) serve_.join();
  // The calls still running end now, and their answers go nowhere.
  shared_->plain.reset();
  shared_->with_certificate.reset();
  server_.reset();
}

}  // namespace vivodareze::faultproxy
