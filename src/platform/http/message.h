// Plain request and response types of the HTTP server.
//
// The server's transport (Beast/Asio, OpenSSL) stays inside its .cpp files;
// handlers see only these types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/context.h"

namespace vivodareze::http {

class LateAnswers;
class Responder;

// Header fields in arrival order. Names compare without regard to case.
class Headers {
 public:
  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Removes every field (the room stays).
  void Clear() { fields_.clear(); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One certificate the TLS client presented.
struct PeerCertificate {
  std::string der;
  std::vector<std::string> dns_names;
  std::vector<std::string> email_addresses;
};

// What the TLS layer reports about a connection.
struct TLSState {
  // The certificates the client presented, its own first.
  std::vector<PeerCertificate> peer_certificates;
  // The chains (DER certificates, the client's own first) that the server
  // verified against its client CAs; empty when the client sent no
  // certificate or none was asked for.
  std::vector<std::vector<std::string>> verified_chains;
};

struct Request {
  std::string method;
  // The request target as sent ("/a%20b?x=1").
  std::string target;
  // The decoded path, without the query.
  std::string path;
  // The query without the "?".
  std::string raw_query;
  Headers headers;
  std::string body;
  // "host:port" of the peer.
  std::string remote_addr;
  // Set exactly when the request arrived over TLS.
  std::shared_ptr<const TLSState> tls;
  // Ends when the server shuts down or the client goes away.
  Context context = Context::Background();

  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
};

// Collects one answer. The answer is sent when the handler returns, unless
// the handler took a Responder (AnswerLater) to send it later.
class ResponseWriter {
 public:
  Headers& header() { return header_; }
  // Fixes the status; later calls are ignored (as the first one wins on the wire).
  void WriteHeader(int status);
  // Appends to the body; writes the status 200 first when none was written.
  void Write(std::string_view data);
  void Write(const char* data) { Write(std::string_view(data)); }
  void Write(const std::string& data) { Write(std::string_view(data)); }
  // The same; the first write of a body takes the string without a copy.
  void Write(std::string&& data);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return header_; }
  // Moves the body out (the server sends it without a copy).
  std::string TakeBody() { return std::move(body_); }
  // Keeps `hold` alive until the answer has gone out or its connection has
  // ended: a share of a budget that the body's bytes count against.
  void KeepWhileSending(std::shared_ptr<const void> hold) { hold_ = std::move(hold); }
  std::shared_ptr<const void> TakeHold() { return std::move(hold_); }

  // Whether the handler may answer later: the server offers it on routes
  // that ask for it (RouteOptions::answers_later) and on every route whose
  // handler runs on a handler thread.
  bool can_answer_later() const { return late_ != nullptr; }
  // The answer will be given through the returned Responder (see
  // responder.h), and nothing written here is sent. An empty Responder when
  // the server does not offer it (the handler then answers here).
  Responder AnswerLater();
  bool answering_later() const { return later_; }
  // The server's: where AnswerLater gets its sink.
  void OfferLateAnswer(LateAnswers* late) { late_ = late; }

 private:
  Headers header_;
  int status_ = 0;
  std::string body_;
  std::shared_ptr<const void> hold_;
  LateAnswers* late_ = nullptr;
  bool later_ = false;
};

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view StatusText(int status);

// Writes a plain-text error answer: the text and a newline, the content type
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void WriteTextError(ResponseWriter& w, std::string_view text, int status);

// Decodes %XX escapes (and, when `plus_is_space`, "+" as a blank). Invalid
// escapes are kept as they are.
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace vivodareze::http
