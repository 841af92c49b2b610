/*
 * Sends requests over HTTP and turns the answers into decoded targets or open streams. A request
 * is first built against the endpoint the chooser picks. Do and Stream then both pass it through
 * Prepare, which fills in default headers, lets the authentication modify the request and encodes
 * the body. Do takes the whole answer, checks the deadline and then the status, and only after
 * that decodes; Stream hands back the head together with a body still to be read. Endpoint and
 * authentication can be replaced between calls and share one mutex.
 */
#include <algorithm>
#include <cctype>

#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/connection/stream_call.h"
#include "quorvex/v2/sorveldb/shared/response.h"

namespace vivodareze::quorvex::v2::connection {

namespace {

// Header names go out with each dash-separated word capitalised.
std::string CanonicalHeader(std::string_view name) {
  // For "content-type" the flag starts true, so "c" is raised and the letters after it are lowered
  // until "-" sets the flag again for "t", giving "Content-Type". In the same way "X-FOO" becomes
  // "X-Foo".
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // toupper and tolower are undefined for negative values, which a plain char above 0x7f can be,
    // hence the cast.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Transport and content type are set at construction and only read afterwards, so they need no
// lock.
class HttpConnection final : public Connection {
 public:
  explicit HttpConnection(HttpConfiguration config)
      : transport_(std::move(config.Transport)),
        endpoint_(std::move(config.Endpoint)),
        authentication_(std::move(config.Authentication)),
        content_type_(config.ContentType.empty() ? std::string(kContentTypeJSON) : config.ContentType) {}

  // The connection's own content type is the fallback, so a reply whose type is not recognised is
  // decoded the way requests are encoded. The return type is spelled out in full because this
  // method's name hides the class Decoder inside this scope.
  const quorvex::v2::connection::Decoder& Decoder(std::string_view content_type) const override {
    return DecoderFor(content_type, content_type_);
  }

  // Hands out a shared pointer taken under the lock, so a caller can go on using the old object
  // after SetAuthentication has replaced it.
  std::shared_ptr<Authentication> GetAuthentication() const override {
    std::lock_guard lock(mu_);
    return authentication_;
  }
  std::shared_ptr<quorvex::v2::connection::Endpoint> GetEndpoint() const override {
    std::lock_guard lock(mu_);
    return endpoint_;
  }
  Result<void> SetAuthentication(std::shared_ptr<Authentication> auth) override {
    std::lock_guard lock(mu_);
    authentication_ = std::move(auth);
    return Ok();
  }
  // Requests built earlier keep the URL they were given; only later ones ask the new chooser.
  Result<void> SetEndpoint(std::shared_ptr<quorvex::v2::connection::Endpoint> endpoint) override {
    std::lock_guard lock(mu_);
    endpoint_ = std::move(endpoint);
    return Ok();
  }

  Result<std::unique_ptr<Request>> NewRequest(std::string method, const std::vector<std::string>& parts) override {
    return NewRequestWithEndpoint("", std::move(method), parts);
  }

  Result<std::unique_ptr<Request>> NewRequestWithEndpoint(const std::string& provided, std::string method,
                                                          const std::vector<std::string>& parts) override {
    // The path is built before the endpoint is known because the chooser may pick by it, as the
    // Maglev one does.
    std::string path = NewUrl(parts);
    // The mutex is released again before Get runs, so the chooser is not called under the lock.
    auto chooser = GetEndpoint();
    Result<std::string> endpoint = chooser ? chooser->Get(provided, method, path) : Failure(New("no endpoint chooser"));
    if (!endpoint) return Failure(Errorf("Unable to resolve endpoint for {}", httpclient::RedactURL(provided)));
    auto u = url::Parse(*endpoint);
    // The parser's error repeats the text, password and all.
    if (!u) return Failure(Errorf("invalid endpoint {}", httpclient::RedactURL(*endpoint)));
    url::URL target = *u;
    target.path = NewUrl({u->path, path});
    target.raw_query.clear();
    target.force_query = false;
    target.fragment.clear();
    return std::make_unique<Request>(std::move(method), std::move(target), *endpoint);
  }

  // No status is checked here, so the caller must look at the code before it reads the body as a
  // result.
  Result<StreamReply> Stream(const Context& ctx, Request& request) override {
    auto sent = Send(ctx, request, true);
    if (!sent) return Failure(sent.error());
    return std::move(*sent);
  }

  Result<Response> Do(const Context& ctx, Request& request, const Target& output,
                      const std::vector<int>& allowed) override {
    auto prepared = Prepare(request);
    if (!prepared) return Failure(prepared.error());
    // The arriving variant is used only when json_body is set too, since the early views are a
    // head start for that callback alone.
    auto raw = output.json_body && output.json_arriving ? transport_->DoArriving(ctx, *prepared, output.json_arriving)
                                                        : transport_->Do(ctx, *prepared);
    if (!raw) {
      // The bare size error is reworded to name the request and the limit in force, which Prepare
      // took from MaxAnswerBytes. WithStack is enough for other errors.
      if (Is(raw.error(), httpclient::ErrResponseTooLarge)) {
        return Failure(Wrapf(raw.error(), "answer to {} {} longer than {} bytes", request.Method(),
                             httpclient::RedactURL(request.WireURL()), prepared->options.max_response_bytes));
      }
      return Failure(WithStack(raw.error()));
    }
    // An answer that came in after the deadline is not decoded any more.
    if (Error late = ctx.Err()) return Failure(WithStack(late));
    // The body has to be taken out before the rest of the answer is moved into resp. A moved-from
    // string has an unspecified value, so it is cleared to make sure resp carries no leftover
    // text.
    std::string body = std::move(raw->body);
    raw->body.clear();
    Response resp(std::move(*raw), request.Endpoint());
    const quorvex::v2::connection::Decoder& decoder = Decoder(resp.Content());
    // An empty list accepts every status. Otherwise an unlisted code ends here, and its body goes
    // into the error instead of being decoded into the target.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), resp.Code()) == allowed.end()) {
      return Failure(AnswerError(*this, resp, body));
    }
    // Comparing addresses works because JSONDecoder returns one shared object. It also covers
    // replies of unknown type that fell back to JSON.
    if (output.json_body && &decoder == &JSONDecoder()) {
      // An empty body leaves the target alone, as decoding does.
      if (body.find_first_not_of(" \t\r\n") == std::string::npos) return resp;
      if (auto r = output.json_body(std::move(body)); !r) return Failure(WithStack(r.error()));
      return resp;
    }
    if (!output.none()) {
      if (auto r = decoder.Decode(body, output); !r) return Failure(WithStack(r.error()));
    }
    return resp;
  }

 private:
  // The platform request: defaults, credentials and the encoded body.
  Result<httpclient::Request> Prepare(Request& request) {
    // Runs before the authentication, so RequestModifier sees the defaults as well. A header set
    // to an empty value counts as missing.
    for (const char* name : {"content-type", "Accept"}) {
      auto current = request.GetHeader(name);
      if (!current || current->empty()) request.AddHeader(name, content_type_);
    }
    std::vector<std::string> credential_headers;
    if (auto auth = GetAuthentication()) {
      // A copy, because RequestModifier changes the request in place and the loop below needs the
      // earlier state to compare with.
      auto before = request.headers();
      if (auto r = auth->RequestModifier(request); !r) return Failure(WithStack(r.error()));
      // Whatever the credentials set must never follow a redirect elsewhere.
      for (const auto& [name, value] : request.headers()) {
        // A header is listed if it is new or its value differs after the modifier ran. The
        // canonical spelling matches the names that go into out.headers below.
        auto it = before.find(name);
        if (it == before.end() || it->second != value) credential_headers.push_back(CanonicalHeader(name));
      }
    }
    httpclient::Request out;
    out.method = request.Method();
    out.url = request.WireURL();
    // The encoder follows the connection's content type, not a content-type header set on the
    // request. The ready-made JSON line is therefore used only on a JSON connection; on others the
    // body goes through Encode.
    if (request.body() && request.body()->json_line() && &DecoderFor(content_type_, content_type_) == &JSONDecoder()) {
      out.body = request.body()->json_line();  // sent as it stands, no copy
    } else if (request.body()) {
      auto encoded = DecoderFor(content_type_, content_type_).Encode(*request.body());
      if (!encoded) return Failure(encoded.error());
      out.body = std::make_shared<const std::string>(std::move(*encoded));
    }
    for (const auto& [name, value] : request.headers()) {
      std::string canonical = CanonicalHeader(name);
      // Names that differ only in case meet here; the last one wins.
      std::erase_if(out.headers, [&](const httpclient::Header& h) { return h.name == canonical; });
      out.headers.push_back({std::move(canonical), value});
    }
    out.options.credential_headers = std::move(credential_headers);
    out.options.max_response_bytes = request.MaxAnswerBytes();
    return out;
  }

  Result<StreamReply> Send(const Context& ctx, Request& request, bool) {
    auto prepared = Prepare(request);
    if (!prepared) return Failure(prepared.error());
    auto raw = transport_->Stream(ctx, *prepared);
    if (!raw) return Failure(WithStack(raw.error()));
    // This response holds the head alone: status, headers and URL. The body moves separately into
    // the StreamReply, so nothing is buffered here.
    httpclient::Response head;
    head.status = raw->status;
    head.headers = std::move(raw->headers);
    head.url = std::move(raw->url);
    return StreamReply{Response(std::move(head), request.Endpoint()), std::move(raw->body)};
  }

  std::shared_ptr<httpclient::Transport> transport_;
  mutable std::mutex mu_;  // guards endpoint_ and authentication_
  std::shared_ptr<quorvex::v2::connection::Endpoint> endpoint_;
  std::shared_ptr<Authentication> authentication_;
  // Not empty, as the constructor puts JSON in place of an empty setting. It serves as default
  // header value, request encoding and fallback for decoding.
  std::string content_type_;
};

}  // namespace

// A transport given in the configuration is used as it is, so its own limits apply. Only without
// one is a new transport made, and a failure there is returned before any connection exists.
Result<std::shared_ptr<Connection>> NewHttpConnection(HttpConfiguration config) {
  if (!config.Transport) {
    httpclient::TransportOptions options;
    options.max_idle_connections = 100;
    auto transport = httpclient::Transport::New(std::move(options));
    if (!transport) return Failure(transport.error());
    config.Transport = std::move(*transport);
  }
  return std::shared_ptr<Connection>(std::make_shared<HttpConnection>(std::move(config)));
}

// Reads the rest of a body and closes it on every path: at the end, on a failure and at the limit.
// The returned error is empty unless a read failed for another reason than the end of the body.
Error Drain(httpclient::Body& body) {
  // Enough for the small error bodies that precede a renewal or a redirect;
  // anything longer costs the connection rather than the caller's time.
  constexpr size_t kDrainLimit = 256 * 1024;
  size_t read = 0;
  Error failure;
  // The limit is checked before each chunk, so the total can pass 262144 bytes by part of the last
  // chunk.
  while (read < kDrainLimit) {
    auto piece = body.ReadChunk();
    if (!piece) {
      if (!Is(piece.error(), ErrEOF)) failure = piece.error();
      break;
    }
    read += piece->size();
  }
  body.Close();
  return failure;
}

}  // namespace vivodareze::quorvex::v2::connection
