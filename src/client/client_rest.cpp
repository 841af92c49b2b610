/*
 * Turns an operation's path, query and body into one request per endpoint, sends them and judges
 * the answer. Call runs the blocking way: CreateURLs, NewRequests, then Do, which picks the order
 * and hands requests to DoOnce; Judge decodes the final answer. CallAsync shares the request
 * building but continues through DoAsync and DoAsyncBody, and takes only a client with exactly one
 * endpoint. The endpoint list sits under mutex_ and the preferred host under
 * preferred_host_mutex_, neither held while a request is under way here. Endpoints must be set
 * before a call, since the URLs are read anew for each one.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "certificates/pem.h"
#include "client/client_ops_util.h"
#include "client/client_rest_internal.h"
#include "client/status_error.h"
#include "pkg/jwt/jwt.h"
#include "pkg/retry/retry.h"
#include "platform/json/binding.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/event.h"
#include "platform/runtime/executor.h"
#include "platform/runtime/for_each_on.h"
#include "platform/url/escape.h"

namespace vivodareze::client {

namespace internal {

// Joins with exactly one slash between pieces: runs of slashes shrink to one, also across a
// boundary, and an empty piece adds nothing. {"/a/", "/b", "", "c/"} gives "/a/b/c", and an empty
// list gives "/".
std::string JoinPath(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (std::string_view piece : pieces) {
    for (char c : piece) {
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out += c;
    }
    if (!piece.empty() && (out.empty() || out.back() != '/')) out += '/';
  }
  // The loop leaves a slash after the last piece. The size check keeps a path that is just "/".
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// An empty value must fail here: JoinPath drops empty pieces, so the request would otherwise go to
// the shorter parent path.
Result<std::string> PathSegment(std::string_view value, std::string_view what) {
  if (value.empty()) {
    return Failure(retry::Permanent(WithMessage(BadRequestError, fmt::format("{} must not be empty", what))));
  }
  return url::PathEscape(value);
}

// Literal pieces keep their slashes as separators; only Arg pieces are escaped. The first empty
// argument ends the build with its error.
Result<std::string> BuildPath(std::initializer_list<Piece> pieces) {
  std::vector<std::string> escaped;
  escaped.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (const auto* arg = std::get_if<Arg>(&p)) {
      auto seg = PathSegment(arg->value, arg->what);
      if (!seg) return Failure(seg.error());
      escaped.push_back(std::move(*seg));
    } else {
      escaped.emplace_back(std::get<std::string_view>(p));
    }
  }
  // The views are taken only once `escaped` is complete, because a growing vector could move its
  // strings. JoinPath returns a string of its own, so they need to last only for this call.
  return JoinPath(std::vector<std::string_view>(escaped.begin(), escaped.end()));
}

// Pairs keep the iteration order of the query. Each pair adds at least "=", so testing `out` for
// emptiness puts the separator right even after an empty key and value; an empty query gives an
// empty string.
std::string EncodeQuery(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += url::QueryEscape(k) + "=" + url::QueryEscape(v);
  }
  return out;
}

// User "a" with password "b" encodes "a:b" and gives "Basic YTpi".
std::string BasicAuthorization(std::string_view user, std::string_view password) {
  std::string credentials = std::string(user) + ":" + std::string(password);
  return "Basic " + certificates::Base64Encode(credentials);
}

}  // namespace internal

namespace {

// Lets the JWT package set its header on a request's header list.
class HeaderList : public jwt::HeaderSetter {
 public:
  // Keeps a reference, so the header vector must outlive this object.
  explicit HeaderList(std::vector<httpclient::Header>& headers) : headers_(headers) {}
  // Replaces the value of the first header with this name, else appends one. Names are compared
  // exactly, so a different letter case counts as another header.
  void SetHeader(std::string_view name, std::string_view value) override {
    for (auto& h : headers_) {
      if (h.name == name) {
        h.value = std::string(value);
        return;
      }
    }
    headers_.push_back({std::string(name), std::string(value)});
  }

 private:
  std::vector<httpclient::Header>& headers_;
};

// The transport's request for a prepared one (the body stays shared).
httpclient::Request TransportRequest(const internal::PreparedRequest& req) {
  // The prepared request's host is not passed on; it serves to recognise the preferred endpoint.
  httpclient::Request out;
  out.method = req.method;
  out.url = req.url;
  out.headers = req.headers;
  out.body = req.body;
  return out;
}

}  // namespace

using internal::Decoder;
using internal::PreparedRequest;
using internal::Query;

// The client starts without URLs. Until SetEndpoints succeeds, a call that is not concurrent fails
// in Do with "No requests available".
VivodaRezeClient::VivodaRezeClient(bool use_fixed_endpoints, bool internal, AuthenticationConfig auth,
                                   std::shared_ptr<HTTPClient> http, std::string client_id)
    : use_fixed_endpoints_(use_fixed_endpoints),
      internal_(internal),
      auth_(std::move(auth)),
      http_(std::move(http)),
      client_id_(std::move(client_id)) {}

// The URLs are parsed before the lock is taken and before anything is changed, so a bad list
// leaves the old one in force. Both fields change under one lock, so that readers never pair a new
// list with old URLs.
Result<void> VivodaRezeClient::SetEndpoints(const client::Endpoint& endpoints) {
  auto urls = endpoints.URLs();
  if (!urls) return Failure(WithMessage(urls.error(), "can not create URL's"));
  std::unique_lock lock(mutex_);
  config_ = endpoints;
  urls_ = std::move(*urls);
  return Ok();
}

Result<std::shared_ptr<API>> NewVivodaRezeClient(const std::vector<std::string>& endpoints, bool useFixedEndpoints,
                                                 bool internal, const AuthenticationConfig& authConf,
                                                 const TLSConfig* tlsConfig, const std::vector<std::string>& clientID) {
  auto http = GetHTTPClient(tlsConfig, internal);
  if (!http) return Failure(http.error());
  std::string id = clientID.empty() ? std::string() : clientID.front();
  auto c = std::make_shared<VivodaRezeClient>(useFixedEndpoints, internal, authConf, std::move(*http), std::move(id));
  // The HTTP client belongs to the process-wide cache.
  c->SetShared();
  VZ_TRY(c->SetEndpoints(client::Endpoint(endpoints)));
  return std::static_pointer_cast<API>(c);
}

// ---- API ----

Result<void> VivodaRezeClient::Close() {
  // A client that owned its transport would drop its idle connections here;
  // every client shares the process-wide ones.
  if (!shared_client_.load()) http_->CloseIdleConnections();
  return Ok();
}

// The copy is made while the lock is held, so the caller's value is unaffected by later changes to
// the list.
client::Endpoint VivodaRezeClient::Endpoint() const {
  std::shared_lock lock(mutex_);
  return config_;
}

// Passes no decoder, so Judge accepts status 200 without reading the body.
Result<void> VivodaRezeClient::Health(const Context& ctx) {
  return Call(ctx, "GET", "/_api/health", nullptr, nullptr, nullptr);
}

// The decoder may refer to the local `info` because Call returns only after the decoding is done.
Result<client::Role> VivodaRezeClient::Role(const Context& ctx) {
  RoleInfo info;
  VZ_TRY(Call(ctx, "GET", "/_api/role", nullptr, nullptr,
              [&](std::string_view body) { return json::UnmarshalInto(body, info); }));
  return info.Role;
}

// This function can return before the answer arrives, so the record lives in a shared pointer held
// by both the decoder and the completion.
void VivodaRezeClient::RoleAsync(const Context& ctx, std::function<void(Result<client::Role>)> done) {
  auto info = std::make_shared<RoleInfo>();
  auto decode = [info](std::string_view body) { return json::UnmarshalInto(body, *info); };
  auto took = [info, done](Result<void> r) {
    if (!r) return done(Failure(r.error()));
    done(info->Role);
  };
  // False means that `done` has not been called and nothing was sent, so the blocking call can
  // take over without a second answer. That happens when the client has no endpoint or several.
  if (!CallAsync(ctx, "GET", "/_api/role", nullptr, decode, took)) done(Role(ctx));
}

Result<VersionInfo> VivodaRezeClient::Version(const Context& ctx) {
  VersionInfo info;
  VZ_TRY(Call(ctx, "GET", "/_api/version", nullptr, nullptr,
              [&](std::string_view body) { return json::UnmarshalInto(body, info); }));
  return info;
}

// The list is fetched before mutex_ is taken, since building a request locks the same mutex.
// Comparing and replacing then happen under one exclusive lock, so no other change slips in
// between. A list that fails to parse leaves the current one untouched.
Result<bool> VivodaRezeClient::SynchronizeMasterEndpoints(const Context& ctx) {
  if (use_fixed_endpoints_) return false;
  auto endpoints = GetEndpoints(ctx, internal_);
  if (!endpoints) return Failure(WithMessage(endpoints.error(), "Failed to get master endpoints"));
  std::unique_lock lock(mutex_);
  if (endpoints->Equals(config_)) return false;
  auto urls = endpoints->URLs();
  if (!urls) return Failure(WithMessage(urls.error(), "Failed to parse master endpoints"));
  config_ = std::move(*endpoints);
  urls_ = std::move(*urls);
  return true;
}

// ---- building requests ----

Result<std::vector<std::string>> VivodaRezeClient::CreateURLs(std::string_view url_path, const Query* query) const {
  // Path and query are encoded once, before the lock, as they are the same for every endpoint.
  std::string path = url::EscapePath(url_path);
  std::string raw_query = query ? internal::EncodeQuery(*query) : std::string();
  std::vector<std::string> out;
  std::shared_lock lock(mutex_);
  out.reserve(urls_.size());
  // Works on a copy of each URL, since the stored ones serve later calls. The path replaces
  // whatever path the endpoint had, and its query and fragment are dropped.
  for (url::URL u : urls_) {
    u.path = path;
    u.raw_query = raw_query;
    u.force_query = false;
    u.fragment.clear();
    out.push_back(u.String());
  }
  return out;
}

Result<std::vector<PreparedRequest>> VivodaRezeClient::NewRequests(std::string_view method,
                                                                   const std::vector<std::string>& urls,
                                                                   const std::string* body) const {
  // The body is encoded once by the caller and shared by every request.
  std::shared_ptr<const std::string> shared_body = body ? std::make_shared<const std::string>(*body) : nullptr;
  // The headers are built once and copied into each request, so all endpoints of a call see the
  // same credentials, including the same signed token.
  std::vector<httpclient::Header> headers{{"X-Allow-Forward-To-Leader", "true"}};
  if (!auth_.JWTSecret.empty()) {
    HeaderList setter(headers);
    // A failure to sign ends the call before anything is sent; it does not fall back to the other
    // credentials.
    VZ_TRY(jwt::AddVivodaRezeJwtHeader(setter, auth_.JWTSecret));
  } else if (!auth_.BearerToken.empty()) {
    headers.push_back({"Authorization", "Bearer " + auth_.BearerToken});
  } else if (!auth_.UserName.empty()) {
    headers.push_back({"Authorization", internal::BasicAuthorization(auth_.UserName, auth_.Password)});
  }
  if (!client_id_.empty()) headers.push_back({"X-VivodaReze-Client-ID", client_id_});

  std::vector<PreparedRequest> reqs;
  reqs.reserve(urls.size());
  for (const std::string& u : urls) {
    PreparedRequest r;
    r.method = std::string(method);
    r.url = u;
    auto parsed = url::Parse(u);
    // A URL that does not parse leaves the host empty and is still put in the list.
    if (parsed) r.host = parsed->host;
    r.headers = headers;
    r.body = shared_body;
    reqs.push_back(std::move(r));
  }
  return reqs;
}

Result<void> VivodaRezeClient::Call(const Context& ctx, std::string_view method, std::string_view url_path,
                                    const Query* query, const std::string* body, const Decoder& result,
                                    bool concurrent, const httpclient::Transport::ArrivedFunc* arriving) {
  auto urls = CreateURLs(url_path, query);
  if (!urls) return Failure(urls.error());
  auto reqs = NewRequests(method, *urls, body);
  if (!reqs) return Failure(reqs.error());
  return Do(ctx, std::move(*reqs), result, concurrent, arriving);
}

// Tells three outcomes apart: a failure, an empty optional when the client does not have exactly
// one endpoint, and the request itself.
Result<std::optional<PreparedRequest>> VivodaRezeClient::PrepareOne(std::string_view method, std::string_view url_path,
                                                                   const std::string* body) const {
  auto urls = CreateURLs(url_path, nullptr);
  if (!urls) return Failure(urls.error());
  if (urls->size() != 1) return std::optional<PreparedRequest>();
  auto reqs = NewRequests(method, *urls, body);
  if (!reqs) return Failure(reqs.error());
  return std::optional<PreparedRequest>(std::move(reqs->front()));
}

// True means that `done` has been taken over, and an error in building the request reaches it on
// the calling thread before this returns. False leaves `done` to the caller.
bool VivodaRezeClient::CallAsync(const Context& ctx, std::string_view method, std::string_view url_path,
                                 const std::string* body, Decoder result, std::function<void(Result<void>)> done) {
  auto one = PrepareOne(method, url_path, body);
  if (!one) {
    done(Failure(one.error()));
    return true;
  }
  if (!*one) return false;
  DoAsync(ctx, std::move(**one), std::move(result), std::move(done));
  return true;
}

// ---- sending ----

namespace {

// One generator per thread, seeded on first use, so concurrent calls can shuffle without a lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Redirects and statuses such as 429 are not temporary: they count as final answers, which Judge
// then turns into errors.
bool IsTemporaryStatus(int status) { return status < 200 || status >= 500 || status == 408; }

}  // namespace

// The first value tells whether `host` is the preferred one, the second whether any is in force.
// Past the expiry the stored host counts as empty, so nothing has to clear it.
std::pair<bool, bool> VivodaRezeClient::IsPreferredHost(const std::string& host, Clock& clock) const {
  std::shared_lock lock(preferred_host_mutex_);
  std::string effective = clock.Now() <= preferred_host_expiration_ ? preferred_host_ : std::string();
  return {host == effective, !effective.empty()};
}

// Further answers from the same host do not extend its time: set at 10:00 and answering again at
// 10:50, it still lapses after 11:00. The check takes and releases the shared lock by itself, so
// it must stay ahead of the exclusive lock; inside it, the thread would block on its own mutex.
void VivodaRezeClient::SetPreferredHost(const std::string& host, Clock& clock) {
  if (IsPreferredHost(host, clock).first) return;  // keeps its expiry
  std::unique_lock lock(preferred_host_mutex_);
  preferred_host_ = host;
  preferred_host_expiration_ = clock.Now() + kPreferredHostLifetime;
}

Result<void> VivodaRezeClient::Do(const Context& ctx, std::vector<PreparedRequest> reqs, const Decoder& result,
                                  bool concurrent, const httpclient::Transport::ArrivedFunc* arriving) {
  // Overall budget: the context's deadline, else the default time-out.
  std::optional<Time> deadline = ctx.Deadline();
  Duration budget = deadline ? *deadline - ctx.clock().Now() : kDefaultCallTimeout;
  CancelContext call = deadline ? WithCancel(ctx) : WithTimeout(ctx, kDefaultCallTimeout);
  Defer release([&] { call.cancel(); });

  if (reqs.size() >= 2) std::shuffle(reqs.begin(), reqs.end(), Rng());

  // All requests go out in one pass that has the whole budget. DoOnce gives the preferred host its
  // head start, so no reordering is needed.
  if (concurrent) return ToResult(DoOnce(call.ctx, reqs, result, arriving).err);

  // The preferred endpoint first.
  for (size_t i = 0; i < reqs.size(); ++i) {
    // With no host in force none can match, so the first look ends the search. A preferred host
    // that is not in this list leaves the random order as it is.
    auto [preferred, is_set] = IsPreferredHost(reqs[i].host, ctx.clock());
    if (!is_set) break;
    if (preferred) {
      std::swap(reqs[0], reqs[i]);
      break;
    }
  }

  if (reqs.empty()) return Failure(WithMessage(ServiceUnavailableError, "No requests available"));
  // One endpoint has the whole budget, which the call's context already
  // bounds: no second context, and no second timer, for its attempt.
  if (reqs.size() == 1) return ToResult(DoOnce(call.ctx, reqs, result, arriving).err);
  // At least two requests are left here, so the default 120 s over three endpoints gives 40 s
  // each. Time an attempt does not use is not added to the next one's share, while the call's
  // context still bounds the sum.
  Duration per_attempt = budget / static_cast<int64_t>(reqs.size());
  Error last;
  for (const PreparedRequest& req : reqs) {
    auto attempt = WithTimeout(call.ctx, per_attempt);
    PassResult pass = DoOnce(attempt.ctx, {req}, result, arriving);
    // Ends the attempt's context before the next one starts, so its timer does not stay until the
    // call returns.
    attempt.cancel();
    if (!pass.err) return Ok();
    last = pass.err;
    // DoOnce asks for the next endpoint only after temporary statuses, so a 404 or a failed
    // connection returns here.
    if (!pass.retry_next) return Failure(last);
  }
  // Reached when every endpoint gave a temporary status; the error describes the last one tried.
  return Failure(last);
}

// Sends all given requests and waits for them, then decides in a fixed order: a final answer wins
// over errors, and errors win over temporary statuses.
VivodaRezeClient::PassResult VivodaRezeClient::DoOnce(const Context& ctx, const std::vector<PreparedRequest>& reqs,
                                                      const Decoder& result,
                                                      const httpclient::Transport::ArrivedFunc* arriving) {
  auto pass = WithCancel(ctx);
  Defer release([&] { pass.cancel(); });

  // `req` points into the caller's vector, which outlives the pass.
  struct Answer {
    std::string body;
    int status;
    const PreparedRequest* req;
  };
  std::mutex mu;
  std::vector<Answer> answers;  // in the order they were put in
  std::vector<Error> errors;
  std::atomic<int> last_temporary_status{0};
  // Asks with an empty host because only the second value, whether any host is in force, matters
  // here.
  const bool preferred_is_set = IsPreferredHost(std::string(), ctx.clock()).second;

  auto send = [&](size_t i) {
    const PreparedRequest& req = reqs[i];
    // With a preferred host, index 0 waits 2 µs and index 1 waits 4 µs; without one, index 0
    // starts at once and index 1 waits 2 µs. A single request skips the pause.
    if (reqs.size() > 1 && !IsPreferredHost(req.host, ctx.clock()).first) {
      // The others start 2 µs apart, after the preferred host when one is set.
      auto delay = std::chrono::nanoseconds((preferred_is_set ? i + 1 : i) * 2000);
      if (delay.count() > 0) {
        // A pause in real time (the call's clock may be a test's manual one),
        // cut short when the call ends.
        TimerCase pause(RealClock(), delay);
        ContextCase ended(pass.ctx);
        WaitAny({&pause, &ended});
      }
      // Another request may have won during the pause, in which case this one is never sent. The
      // error noted here does no harm then, since answers are looked at first.
      if (Error err = pass.ctx.Err()) {
        std::lock_guard lock(mu);
        errors.push_back(err);
        return;
      }
    }
    // Answers raced from several endpoints would arrive into one reader.
    const bool watched = arriving != nullptr && reqs.size() == 1;
    if (watched) (*arriving)({});  // a new answer: whatever came before is void
    auto resp = watched ? http_->DoArriving(pass.ctx, TransportRequest(req), *arriving)
                        : http_->Do(pass.ctx, TransportRequest(req));
    if (!resp) {
      std::lock_guard lock(mu);
      errors.push_back(resp.error());
      return;
    }
    // Recorded as neither answer nor error, and without cancelling, so the other endpoints can
    // still give a final answer.
    if (IsTemporaryStatus(resp->status)) {
      last_temporary_status.store(resp->status);
      return;
    }
    {
      std::lock_guard lock(mu);
      answers.push_back(Answer{std::move(resp->body), resp->status, &req});
    }
    pass.cancel();  // the first final answer ends the others
  };

  // All endpoints at once, on the process's shared threads rather than a
  // thread per endpoint and call.
  ForEachOn(Executor::Shared(), reqs.size(), send);

  // The answers are read without the mutex, which relies on ForEachOn returning only after each
  // send has ended. More than one final answer can get in before the cancellation takes hold; the
  // earliest counts and the rest are dropped.
  if (!answers.empty()) {
    const Answer& a = answers.front();
    // Any final answer makes its host preferred, even a 404 or a body that then fails to decode.
    SetPreferredHost(a.req->host, ctx.clock());
    return {false, Judge(*a.req, a.status, a.body, result)};
  }
  // One failure among temporary statuses is enough to stop the fail-over: a 503 from one endpoint
  // and a refused connection from another return the connection error.
  if (!errors.empty()) return {false, errors.front()};
  return {true, AllTemporary(reqs.size(), last_temporary_status.load())};
}

void VivodaRezeClient::DoAsync(const Context& ctx, PreparedRequest req, Decoder result,
                               std::function<void(Result<void>)> done) {
  // Only what a decoding error names.
  auto named = std::make_shared<PreparedRequest>();
  named->method = req.method;
  named->url = req.url;
  // DoAsyncBody passes on a body only for status 200, so Judge gets that value as a constant and
  // is left with the decoding.
  DoAsyncBody(ctx, std::move(req), nullptr,
              [named, result = std::move(result), done = std::move(done)](Result<PassedBody> body) {
                if (!body) return done(Failure(body.error()));
                done(ToResult(Judge(*named, 200, body->body, result)));
              });
}

void VivodaRezeClient::DoAsyncBody(const Context& ctx, PreparedRequest req,
                                   std::shared_ptr<httpclient::ByteBudget> budget,
                                   std::function<void(Result<PassedBody>)> done) {
  // The same budget as Do's: the context's deadline, else the default.
  auto call = std::make_shared<CancelContext>(ctx.Deadline() ? WithCancel(ctx) : WithTimeout(ctx, kDefaultCallTimeout));
  httpclient::Request hreq = TransportRequest(req);
  hreq.options.budget = std::move(budget);
  // The taker shares ownership of the call's context, which keeps it alive after this function has
  // returned and until the answer is in.
  auto taker = [call, done = std::move(done)](Result<httpclient::Response> resp) mutable {
    call->cancel();
    // Decoding and the taker's work leave the transport's loop, which
    // serves every other transfer meanwhile.
    auto answer = std::make_shared<Result<httpclient::Response>>(std::move(resp));
    // A std::function must be copyable, so the answer sits behind a shared pointer and copies of
    // `finish` refer to the same one. It must run only once, since it moves the body out.
    std::function<void()> finish = [answer, done = std::move(done)] {
      Result<httpclient::Response>& resp = *answer;
      if (!resp) return done(Failure(resp.error()));
      // Tested before the general check so that a 503 gives the same kind of error as in a
      // blocking call. No other endpoint is tried from here.
      if (IsTemporaryStatus(resp->status)) return done(Failure(AllTemporary(1, resp->status)));
      if (resp->status != 200) return done(Failure(ParseResponseError(resp->body, resp->status)));
      done(PassedBody{std::move(resp->body), std::move(resp->hold)});
    };
    // When the executor does not take the work, it runs on the current thread, so `done` still
    // gets its result.
    if (!Executor::Shared().Submit(finish)) finish();
  };
  http_->DoAsync(call->ctx, hreq, std::move(taker));
}

// An empty Error means success. A null decoder accepts status 200 whatever the body; a decoding
// error is wrapped with the method and URL of the request.
Error VivodaRezeClient::Judge(const PreparedRequest& req, int status, const std::string& body,
                              const Decoder& result) {
  if (status != 200) return ParseResponseError(body, status);
  if (!result) return Error();
  if (auto r = result(body); !r) {
    Error err = r.error();
    return Wrapf(err, "Failed decoding response data from {} request to {}: {}", req.method, req.url, err.Text());
  }
  return Error();
}

// DoOnce passes the number of requests in its pass, not of the client's endpoints, so an attempt
// at a single endpoint reports 1. With several requests the status is the one stored last.
Error VivodaRezeClient::AllTemporary(size_t endpoints, int status) {
  return WithMessage(ServiceUnavailableError,
                     fmt::format("All {} servers responded with temporary failure with http status code: {}",
                                 endpoints, status));
}

}  // namespace vivodareze::client
