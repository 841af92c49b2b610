// The transport under every operation of the database client.
//
// A Connection turns a method and path parts into a request addressed to one
// endpoint (chosen per request by an Endpoint), lets modifiers add the body,
// query and headers, adds the client's identification and queue-time headers
// (the call functions in call.h), authenticates, sends it through the pooled
// HTTP transport, checks the status against optional allowed codes, decodes
// the reply into the caller's target with the decoder its content type
// selects, and consumes the reply body.
//
// The connection neither retries nor fails over: a request goes to the one
// endpoint the chooser named. Answers read whole are bounded by the
// transport's size limit; large answers are read with Stream (array.h reads a
// streamed JSON array element by element in constant memory).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/httpclient/transport.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "platform/url/url.h"
#include "quorvex/v2/connection/decoder.h"

namespace vivodareze::quorvex::v2::connection {

// The driver's version and the identification header it makes.
inline constexpr std::string_view kDriverVersion = "1.6.0";
inline constexpr std::string_view kDriverHeader = "x-sorvel-driver";
inline constexpr std::string_view kQueueTimeHeader = "x-sorvel-queue-time-seconds";
inline constexpr std::string_view kTransactionHeader = "x-sorvel-trx-id";

// Per-call options carried in the call's context.
extern const ContextKey<std::vector<std::string>> kDriverFlags;  // "sorveldb-driver-flags"
extern const ContextKey<bool> kUseQueueTimeout;                  // "sorveldb-use-queue-timeout"
extern const ContextKey<Duration> kMaxQueueTimeSeconds;          // "sorveldb-max-queue-time-seconds"

// Joins path parts with "/" and cleans the result: empty parts dropped, runs
// of "/" collapsed, "." removed, ".." removing the part before it. Nothing
// escapes here; names go through url::PathName first, so that no name can
// add, remove or climb path levels.
std::string NewUrl(const std::vector<std::string>& parts);

// The path as it goes out on the wire: a leading "/", and url::EscapePath, the
// standard form of a URL path (escapes already in the path stay: a name's %2F
// stays %2F).
std::string EncodePath(std::string_view path);

// The largest answer read whole, by the kind of call: a call that carries
// documents or inventories (a path below "_api/document", "_api/cursor" or
// "_api/replication") may read up to kBulkAnswerBytes; every other call is a
// control call whose sound answers are small, and is cut off at
// kControlAnswerBytes before a hostile or broken server's answer is held or
// decoded. A request may set its own cap.
inline constexpr int64_t kControlAnswerBytes = int64_t{8} << 20;
inline constexpr int64_t kBulkAnswerBytes = int64_t{256} << 20;

class Request {
 public:
  Request(std::string method, url::URL u, std::string endpoint)
      : method_(std::move(method)), url_(std::move(u)), endpoint_(std::move(endpoint)) {}

  // Sets a header; the same name again replaces the value. Names are kept as
  // written (case-sensitive) until the request is sent.
  void AddHeader(std::string name, std::string value) { headers_[std::move(name)] = std::move(value); }
  // Adds one value to the query (keys may repeat).
  void AddQuery(const std::string& key, std::string value);
  const std::string& Endpoint() const { return endpoint_; }
  std::optional<std::string> GetHeader(const std::string& name) const;
  // The first value of the key, and true only when that value is not empty.
  std::pair<std::string, bool> GetQuery(const std::string& key) const;
  const std::string& Method() const { return method_; }
  // An absent body leaves the body as it was.
  Result<void> SetBody(std::optional<BodyValue> body);
  void SetFragment(std::string fragment) { url_.fragment = std::move(fragment); }
  // Scheme, host, encoded path, query and fragment.
  std::string URL() const;

  const std::map<std::string, std::string>& headers() const { return headers_; }
  const std::optional<BodyValue>& body() const { return body_; }
  // The URL as sent (no fragment).
  std::string WireURL() const;
  // The largest answer Do reads whole for this request (see kControlAnswerBytes).
  int64_t MaxAnswerBytes() const;
  void SetMaxAnswerBytes(int64_t n) { max_answer_bytes_ = n; }

 private:
  std::string method_;
  url::URL url_;
  std::string endpoint_;
  std::optional<BodyValue> body_;
  std::map<std::string, std::string> headers_;
  int64_t max_answer_bytes_ = 0;  // zero: by the kind of call
  // The query, key by key in byte order, values in the order added.
  std::vector<std::pair<std::string, std::vector<std::string>>> query_;
};

// A reply of the connection: status and headers (the body has been consumed
// by the decoder, or is handed out separately by Stream).
class Response {
 public:
  Response() = default;
  Response(httpclient::Response raw, std::string endpoint) : raw_(std::move(raw)), endpoint_(std::move(endpoint)) {}

  int Code() const { return raw_.status; }
  // The content-type header up to its first ";", as written.
  std::string Content() const;
  const std::string& Endpoint() const { return endpoint_; }
  // The header's first value, names matched without regard to case.
  std::string Header(std::string_view name) const { return raw_.Get(name); }
  const httpclient::Response& Raw() const { return raw_; }

 private:
  httpclient::Response raw_;
  std::string endpoint_;
};

// A streamed reply: the caller reads the body and closes it.
struct StreamReply {
  Response response;
  std::unique_ptr<httpclient::Body> body;
};

// Chooses the endpoint of each request.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // `provided` may be empty; path is the joined request path.
  virtual Result<std::string> Get(const std::string& provided, const std::string& method, const std::string& path) = 0;
  virtual std::vector<std::string> List() const = 0;
};

class Connection;

// Adds credentials to a request.
class Authentication {
 public:
  virtual ~Authentication() = default;
  virtual Result<void> RequestModifier(Request& r) = 0;
};

using RequestModifier = std::function<Result<void>(Request&)>;
// Modifiers run in order; an empty one is skipped.
using Modifiers = std::vector<RequestModifier>;
using AuthenticationGetter =
    std::function<Result<std::shared_ptr<Authentication>>(const Context& ctx, Connection& conn)>;

class Connection {
 public:
  virtual ~Connection() = default;

  // The decoder of a reply's content type.
  virtual const connection::Decoder& Decoder(std::string_view content_type) const = 0;
  // Sends the request, consumes the reply and decodes it into `output` (a
  // none target skips decoding). With allowed codes, another status answers
  // a SorvelError carrying it, with the body's number and message.
  virtual Result<Response> Do(const Context& ctx, Request& request, const Target& output,
                              const std::vector<int>& allowed = {}) = 0;
  virtual std::shared_ptr<Authentication> GetAuthentication() const = 0;
  virtual std::shared_ptr<connection::Endpoint> GetEndpoint() const = 0;
  virtual Result<std::unique_ptr<Request>> NewRequest(std::string method, const std::vector<std::string>& parts) = 0;
  // The given endpoint is used when the chooser lists it.
  virtual Result<std::unique_ptr<Request>> NewRequestWithEndpoint(const std::string& endpoint, std::string method,
                                                                  const std::vector<std::string>& parts) = 0;
  virtual Result<void> SetAuthentication(std::shared_ptr<Authentication> auth) = 0;
  virtual Result<void> SetEndpoint(std::shared_ptr<connection::Endpoint> endpoint) = 0;
  // Sends the request and hands out the open body.
  virtual Result<StreamReply> Stream(const Context& ctx, Request& request) = 0;
};

struct HttpConfiguration {
  std::shared_ptr<connection::Authentication> Authentication;
  std::shared_ptr<connection::Endpoint> Endpoint;
  // Of request bodies and the default Accept; empty means "application/json".
  std::string ContentType;
  // None: a new transport keeping at most 100 idle connections.
  std::shared_ptr<httpclient::Transport> Transport;
};

Result<std::shared_ptr<Connection>> NewHttpConnection(HttpConfiguration config);

// Reads what is left of a streamed body (up to a bound, so an endless answer
// cannot hold the caller) and closes it; a body read to its end lets the
// transport reuse the connection. Answers the read failure, if any.
Error Drain(httpclient::Body& body);

}  // namespace vivodareze::quorvex::v2::connection
