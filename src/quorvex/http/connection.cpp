/*
 * Sends requests to one endpoint over HTTP and turns each answer into a response object chosen by
 * its content type. New settles the endpoint, the transport and the limits; NewRequest picks the
 * body encoder; Do then caps the answer size, waits for a free slot, sends, and decodes or refuses
 * what came back. A channel filled with tokens limits the requests under way, and each token has
 * to return to it. NewConnection at the end builds the cluster connection, with a factory that
 * makes one such endpoint connection when called.
 */
#include "quorvex/http/connection.h"

#include <fmt/format.h>

#include "platform/json/peer_text.h"
#include "platform/url/url.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/http/authentication.h"
#include "quorvex/http/body_builder.h"
#include "quorvex/http/request.h"
#include "quorvex/http/response.h"
#include "platform/url/endpoint.h"

namespace vivodareze::quorvex::http {
namespace {

constexpr int kDefaultConnLimit = 32;
// Answers of calls that carry documents, inventories or metrics.
constexpr int64_t kBulkAnswerBytes = int64_t{256} << 20;
// Answers of the agency: the largest tree the masters read is their
// synchronization state, some 300 to 350 bytes per shard and direction, so
// this holds it for some 95,000 shards synchronized both ways.
constexpr int64_t kAgencyAnswerBytes = int64_t{64} << 20;
// Every other call is a control call with small sound answers; a larger one
// is cut off before it is held or decoded.
constexpr int64_t kControlAnswerBytes = int64_t{8} << 20;

// The answer cap of a call by its path ("_db/<name>/" is one prefix).
int64_t AnswerCap(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  // Drops the database part so that the same call gets the same cap in each database:
  // "/_db/shop/_api/cursor/12" is judged as "_api/cursor/12". A path that ends with the database
  // name becomes empty and gets the control cap.
  if (path.starts_with("_db/")) {
    size_t next = path.find('/', 4);
    path = next == std::string_view::npos ? std::string_view() : path.substr(next + 1);
  }
  // Matches whole path segments, not bare prefixes: "_api/cursor", "_api/cursor/12" and
  // "_api/cursor?x=1" are below "_api/cursor", but "_api/cursors" is not and keeps the small cap.
  auto below = [path](std::string_view prefix) {
    return path.starts_with(prefix) &&
           (path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?');
  };
  if (below("_api/agency")) return kAgencyAnswerBytes;
  for (std::string_view bulk : {"_api/document", "_api/cursor", "_api/replication", "_admin/metrics", "_api/dump"}) {
    if (below(bulk)) return kBulkAnswerBytes;
  }
  return kControlAnswerBytes;
}

// An answer's text as an error repeats it: as much as a peer's text may be.
std::string ErrorText(std::string_view body) { return json::PeerText(body); }

// The comparison is exact, so a lower-case "get" is refused.
bool ValidMethod(std::string_view m) {
  for (std::string_view v : {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == v) return true;
  }
  return false;
}

Result<std::shared_ptr<httpclient::Transport>> DefaultTransport(const ConnectionConfig& config) {
  httpclient::TransportOptions options;
  options.tls = config.TLSConfig;
  options.connect_timeout = seconds(30);
  options.tcp_keepalive = seconds(30);
  options.max_idle_connections = 192;
  options.idle_timeout = seconds(90);
  options.expect_continue_timeout = seconds(1);
  return httpclient::Transport::New(std::move(options));
}

}  // namespace

Result<std::shared_ptr<HTTPConnection>> HTTPConnection::New(std::string_view endpoint, const ConnectionConfig& config) {
  // Zero means the default of 32. A negative limit is passed on unchanged and makes the
  // constructor leave out the pool, so requests are then not limited.
  int limit = config.ConnLimit == 0 ? kDefaultConnLimit : config.ConnLimit;
  std::string fixed = url::FixupEndpointURLScheme(endpoint);
  auto u = url::Parse(fixed);
  if (!u) return Failure(ApplyWithStack(u.error()));
  std::shared_ptr<httpclient::Transport> transport = config.Transport;
  // A transport is built with its TLS settings and cannot take others
  // afterwards: refuse rather than connect without the TLS asked for.
  if (transport && config.TLSConfig) {
    return Failure(ApplyWithStack(NewInvalidArgumentError(
        "TLSConfig cannot be applied to a given Transport: build the transport with these TLS settings")));
  }
  // A connection without a given transport builds its own, while connections made from a config
  // that has one share it.
  if (!transport) {
    auto t = DefaultTransport(config);
    if (!t) return Failure(ApplyWithStack(t.error()));
    transport = *t;
  }
  auto c = std::make_shared<HTTPConnection>(u->String(), config.ContentType, std::move(transport),
                                            config.DontFollowRedirect, config.FailOnRedirect, limit);
  // Zero stands for no fixed cap, in which case Do chooses one by the path of each request.
  // Negative settings are folded into that.
  c->max_answer_bytes_ = config.MaxAnswerBytes > 0 ? config.MaxAnswerBytes : 0;
  return c;
}

HTTPConnection::HTTPConnection(std::string endpoint, quorvex::ContentType content_type,
                               std::shared_ptr<httpclient::Transport> transport, bool dont_follow,
                               bool fail_on_redirect, int limit)
    : endpoint_(std::move(endpoint)),
      content_type_(content_type),
      transport_(std::move(transport)),
      dont_follow_redirect_(dont_follow),
      fail_on_redirect_(fail_on_redirect) {
  // The pool starts full, with one token per slot. Taking a token occupies a slot and sending it
  // back frees it. The capacity equals the number of tokens, so putting one back finds room.
  if (limit > 0) {
    conn_pool_ = std::make_unique<Channel<int>>(static_cast<size_t>(limit));
    for (int i = 0; i < limit; ++i) {
      int token = i;
      conn_pool_->TrySend(token);
    }
  }
}

Result<std::shared_ptr<Request>> HTTPConnection::NewRequest(std::string_view method, std::string_view path) {
  if (!ValidMethod(method)) {
    return Failure(ApplyWithStack(NewInvalidArgumentError(fmt::format("Invalid method '{}'", method))));
  }
  switch (content_type_) {
    case ContentType::kJSON:
      return std::shared_ptr<Request>(
          std::make_shared<HTTPRequest>(std::string(method), std::string(path), NewJSONBodyBuilder(), false));
    case ContentType::kTrenbin:
      return std::shared_ptr<Request>(
          std::make_shared<HTTPRequest>(std::string(method), std::string(path), NewTrenBinBodyBuilder(), true));
  }
  // Reached only by a content type value outside the cases above.
  return Failure(ApplyWithStack(Errorf("Unsupported content type {}", static_cast<int>(content_type_))));
}

Result<ResponsePtr> HTTPConnection::Do(const Context& ctx, Request& request) {
  // Only requests of this implementation can be sent, since the wire form is built by HTTPRequest
  // itself.
  auto* req = dynamic_cast<HTTPRequest*>(&request);
  if (req == nullptr) {
    return Failure(ApplyWithStack(NewInvalidArgumentError("request is not a httpRequest type")));
  }
  ApplyVersionHeader(ctx, *req);
  auto wire = req->CreateHTTPRequest(endpoint_);
  if (!wire) return Failure(ApplyWithStack(wire.error()));
  wire->options.max_response_bytes = max_answer_bytes_ > 0 ? max_answer_bytes_ : AnswerCap(req->Path());
  // Not following wins when both redirect settings are on: the redirect answer itself is then
  // returned, and the failing check is not installed.
  if (dont_follow_redirect_) {
    wire->options.follow_redirects = false;
  } else if (fail_on_redirect_) {
    wire->options.check_redirect = [](const httpclient::Request&, int) {
      return NewSorvelError(302, 0, "Redirect not allowed");
    };
  }

  // A request waits for a slot, or gives up unsent when its context ends.
  std::optional<int> token;
  // The wire request is ready before the wait, so a request that cannot be built never takes a
  // slot.
  if (conn_pool_) {
    auto got = conn_pool_->Recv(ctx);
    if (got.status != RecvStatus::kValue) return Failure(ApplyWithStack(ctx.Err() ? ctx.Err() : ErrCanceled));
    token = *got.value;
  }
  // Runs on every return from here on, errors included, so the slot stays taken until the answer
  // has been wrapped. A path that lost its token would shrink the pool for good.
  Defer give_back([&] {
    if (token) conn_pool_->TrySend(*token);
  });

  auto answer = transport_->Do(ctx, *wire);
  if (!answer) return Failure(ApplyWithStack(answer.error()));
  // An answer that came in after the deadline is not decoded any more.
  if (Error late = ctx.Err()) return Failure(ApplyWithStack(late));

  const std::any* raw_option = OptionValue(ctx, kKeyRawResponse);
  std::string* raw_target = nullptr;
  if (raw_option != nullptr) {
    if (std::string* const* t = std::any_cast<std::string*>(raw_option)) raw_target = *t;
  }
  // The raw copy has to be taken here, because the response objects below take the answer over by
  // move. It is filled even when the content type is refused afterwards.
  if (raw_target != nullptr) *raw_target = answer->body;

  std::string content_type = answer->Get("Content-Type");
  // Cuts parameters off, so "application/json; charset=utf-8" compares as "application/json".
  // Without a semicolon find gives npos and the whole value stays.
  content_type = content_type.substr(0, content_type.find(';'));
  ResponsePtr resp;
  // The order of these branches matters. A 401 with a known content type becomes a normal response
  // with its status, while any other 401, even an empty one, is an error. After that an empty body
  // counts as "{}", and an unknown content type passes only if the caller asked for the raw
  // answer.
  if (content_type == "application/json" || content_type == "application/x-sorvel-dump") {
    resp = std::make_shared<JSONResponse>(std::move(*answer));
  } else if (content_type == "application/x-trenbin") {
    resp = std::make_shared<TBinResponse>(std::move(*answer));
  } else if (answer->status == 401) {
    return Failure(ApplyWithStack(NewSorvelError(401, 0, ErrorText(answer->body))));
  } else if (answer->body.empty()) {
    answer->body = "{}";
    if (raw_target != nullptr) *raw_target = "{}";
    resp = std::make_shared<JSONResponse>(std::move(*answer));
  } else if (raw_option != nullptr) {
    resp = std::make_shared<JSONResponse>(std::move(*answer));
  } else {
    return Failure(ApplyWithStack(Errorf("Unsupported content type '{}' with status {} and content '{}'",
                                         ErrorText(answer->Get("Content-Type")), answer->status,
                                         ErrorText(answer->body))));
  }
  // Filled on success only; on the error returns above the caller's slot keeps its old value.
  if (ResponsePtr* const* slot = OptionAs<ResponsePtr*>(ctx, kKeyResponse); slot != nullptr && *slot != nullptr) {
    **slot = resp;
  }
  return resp;
}

Result<void> HTTPConnection::Unmarshal(const RawObject& data, const Target& target) const {
  const std::string& b = data.bytes;
  switch (content_type_) {
    case ContentType::kTrenbin: {
      // A connection set to the binary format can still be handed JSON, which is told by its outer
      // brackets: "{}" or "[1]" goes on to the JSON case, anything else is decoded as binary. The
      // size test comes first because front and back need a non-empty string.
      bool json = b.size() >= 2 && ((b.front() == '{' && b.back() == '}') || (b.front() == '[' && b.back() == ']'));
      if (!json) {
        auto r = target.DecodeTrenBin(trenbin::Slice::FromString(b));
        if (!r) return Failure(ApplyWithStack(r.error()));
        return Ok();
      }
      [[fallthrough]];
    }
    case ContentType::kJSON: {
      auto r = target.DecodeJSON(b);
      if (!r) return Failure(ApplyWithStack(r.error()));
      return Ok();
    }
  }
  return Failure(ApplyWithStack(Errorf("Unsupported content type {}", static_cast<int>(content_type_))));
}

Result<ConnectionPtr> HTTPConnection::SetAuthentication(AuthenticationPtr auth) {
  if (!auth) return Failure(ApplyWithStack(NewInvalidArgumentError("auth is nil")));
  auto step = AuthenticationStepFor(*auth);
  if (!step) return Failure(step.error());
  // The new wrapper shares ownership of this connection, which itself stays unauthenticated.
  // shared_from_this needs an owning shared_ptr, which New provides.
  return NewAuthenticatedConnection(shared_from_this(), *step);
}

Result<ConnectionPtr> NewConnection(ConnectionConfig config) {
  // The factory keeps its own share of the config copy, so it can be called after this function
  // has returned. ConnLimit counts per endpoint, as each HTTPConnection has its own pool.
  auto shared = std::make_shared<ConnectionConfig>(config);
  auto conn = cluster::NewConnection(
      config.Cluster,
      [shared](const std::string& endpoint) -> Result<ConnectionPtr> {
        auto c = HTTPConnection::New(endpoint, *shared);
        if (!c) return Failure(c.error());
        return ConnectionPtr(*c);
      },
      config.Endpoints);
  if (!conn) return Failure(ApplyWithStack(conn.error()));
  return conn;
}

}  // namespace vivodareze::quorvex::http
