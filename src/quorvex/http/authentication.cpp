/*
 * Adds credentials to the requests of a connection. An HTTPAuthentication works in two steps:
 * Prepare may talk to the server beforehand, and Configure sets the Authorization header on a
 * request. AuthenticatedConnection wraps another connection and runs Prepare until it has
 * succeeded once, then Configure before each send. RepeatConnection wraps a connection that
 * SetAuthentication can replace while in use, and it sends a request again for as long as its
 * repeater asks for that.
 */
#include "quorvex/http/authentication.h"

#include <fmt/format.h>

#include "platform/base64/base64.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"

namespace vivodareze::quorvex::http {
namespace {

// Serves basic and raw authentication, whose header value is known from the start. Prepare
// therefore has nothing to do, and Configure needs no lock because value_ does not change after
// construction.
class HeaderAuthentication : public HTTPAuthentication {
 public:
  explicit HeaderAuthentication(std::string value) : value_(std::move(value)) {}
  Result<void> Configure(Request& req) override {
    req.SetHeader("Authorization", value_);
    return Ok();
  }
  Result<void> Prepare(const Context&, Connection&) override { return Ok(); }

 private:
  std::string value_;
};

struct JWTOpenRequest {
  std::string UserName;
  std::string Password;
  static constexpr auto Fields() {
    using R = JWTOpenRequest;
    return record::Table(record::MakeField("username", &R::UserName),
                         record::MakeField("password", &R::Password, record::kSecret));
  }
};

struct JWTOpenResponse {
  std::string Token;
  bool MustChangePassword = false;
  static constexpr auto Fields() {
    using R = JWTOpenResponse;
    return record::Table(record::MakeField("jwt", &R::Token, record::kSecret),
                         record::MakeField("must_change_password", &R::MustChangePassword, record::kOmitEmpty));
  }
};

// Logs in with user name and password and then sends the token it received. Configure is useful
// only after Prepare has succeeded, since token_ starts empty; AuthenticatedConnection keeps that
// order.
class JWTAuthentication : public HTTPAuthentication {
 public:
  JWTAuthentication(std::string user_name, std::string password)
      : user_name_(std::move(user_name)), password_(std::move(password)) {}

  Result<void> Configure(Request& req) override {
    // The lock keeps this read of token_ apart from a Prepare that is storing a new one.
    std::lock_guard lock(mu_);
    req.SetHeader("Authorization", "bearer " + token_);
    return Ok();
  }

  // Called under the connection's preparation lock, once it succeeds.
  Result<void> Prepare(const Context& ctx, Connection& conn) override {
    auto req = conn.NewRequest("POST", "/_open/auth");
    if (!req) return Failure(req.error());
    if (auto r = (*req)->SetBody(BodyOf(JWTOpenRequest{user_name_, password_})); !r) return r;
    auto resp = conn.Do(ctx, **req);
    if (!resp) return Failure(resp.error());
    if (auto r = (*resp)->CheckStatus({200}); !r) return r;
    JWTOpenResponse answer;
    if (auto r = (*resp)->ParseBody("", TargetOf(&answer)); !r) return r;
    // Taken only now, so the login request runs without the lock. Each failure above returns
    // before this point and leaves the earlier token in place.
    std::lock_guard lock(mu_);
    token_ = std::move(answer.Token);
    return Ok();
  }

 private:
  std::string user_name_;
  std::string password_;
  std::mutex mu_;
  std::string token_;
};

class AuthenticatedConnection : public Connection {
 public:
  AuthenticatedConnection(ConnectionPtr conn, std::shared_ptr<HTTPAuthentication> auth)
      : conn_(std::move(conn)), auth_(std::move(auth)) {}

  Result<ResponsePtr> Do(const Context& ctx, Request& req) override {
    // The usual path takes no lock. This acquire pairs with the release store below, so a thread
    // that sees true also sees what Prepare wrote.
    if (!prepared_.load(std::memory_order_acquire)) {
      std::lock_guard lock(prepare_mu_);
      // Threads that waited for the lock check again, so that one successful Prepare serves them
      // all. The mutex already gives the ordering, so a relaxed load is enough.
      if (!prepared_.load(std::memory_order_relaxed)) {
        // Prepare gets the wrapped connection and not this one: its login request would otherwise
        // come back into Do and wait for prepare_mu_, which this thread holds. After a failure
        // prepared_ stays false, and the next Do tries again.
        if (auto r = auth_->Prepare(ctx, *conn_); !r) return Failure(ApplyWithStack(r.error()));
        prepared_.store(true, std::memory_order_release);
      }
    }
    // Sets the header on the caller's request itself, not on a copy.
    if (auto r = auth_->Configure(req); !r) return Failure(ApplyWithStack(r.error()));
    auto resp = conn_->Do(ctx, req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    return resp;
  }
  std::vector<std::string> Endpoints() const override { return conn_->Endpoints(); }
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    auto r = conn_->NewRequest(method, path);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }
  ProtocolSet Protocols() const override { return conn_->Protocols(); }
  // Passes the change on to the wrapped connection and returns what that one gives; auth_ of this
  // object stays as it is.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr auth) override {
    auto r = conn_->SetAuthentication(std::move(auth));
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }
  Result<void> Unmarshal(const RawObject& data, const Target& target) const override {
    auto r = conn_->Unmarshal(data, target);
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }
  Result<void> UpdateEndpoints(std::vector<std::string> endpoints) override {
    auto r = conn_->UpdateEndpoints(std::move(endpoints));
    if (!r) return Failure(ApplyWithStack(r.error()));
    return r;
  }

 private:
  ConnectionPtr conn_;
  std::shared_ptr<HTTPAuthentication> auth_;
  std::mutex prepare_mu_;
  std::atomic<bool> prepared_{false};
};

}  // namespace

const Error ErrAuthenticationNotChanged = Sentinel("authentication not changed");

std::shared_ptr<HTTPAuthentication> NewBasicAuthentication(std::string_view user_name, std::string_view password) {
  // User name and password are joined with a colon before encoding: "u" and "p" give "u:p", which
  // is sent as "Basic dTpw".
  std::string plain = std::string(user_name) + ":" + std::string(password);
  return std::make_shared<HeaderAuthentication>("Basic " + base64::Encode(plain));
}

// The value becomes the whole header as given, so the caller has to include the scheme word.
std::shared_ptr<HTTPAuthentication> NewRawAuthentication(std::string value) {
  return std::make_shared<HeaderAuthentication>(std::move(value));
}

std::shared_ptr<HTTPAuthentication> NewJWTAuthentication(std::string user_name, std::string password) {
  return std::make_shared<JWTAuthentication>(std::move(user_name), std::move(password));
}

Result<std::shared_ptr<HTTPAuthentication>> AuthenticationStepFor(const Authentication& auth) {
  switch (auth.Type()) {
    case AuthenticationType::kBasic: return NewBasicAuthentication(auth.Get("username"), auth.Get("password"));
    case AuthenticationType::kJWT: return NewJWTAuthentication(auth.Get("username"), auth.Get("password"));
    case AuthenticationType::kRaw: return NewRawAuthentication(auth.Get("value"));
  }
  // Reached when the type is none of the three cases above; the message then shows its number.
  return Failure(
      ApplyWithStack(Errorf("Unsupported authentication type {}", static_cast<int>(auth.Type()))));
}

Result<ConnectionPtr> NewAuthenticatedConnection(ConnectionPtr conn, std::shared_ptr<HTTPAuthentication> auth) {
  if (!conn) return Failure(ApplyWithStack(NewInvalidArgumentError("conn is nil")));
  if (!auth) return Failure(ApplyWithStack(NewInvalidArgumentError("auth is nil")));
  return ConnectionPtr(std::make_shared<AuthenticatedConnection>(std::move(conn), std::move(auth)));
}

// Two nulls are the same, one null is not. The type is compared before the values, so basic and
// JWT with equal user name and password still differ.
bool IsAuthenticationTheSame(const Authentication* a, const Authentication* b) {
  if (a == nullptr && b == nullptr) return true;
  if (a == nullptr || b == nullptr) return false;
  if (a->Type() != b->Type()) return false;
  if (a->Type() == AuthenticationType::kRaw) return a->Get("value") == b->Get("value");
  return a->Get("username") == b->Get("username") && a->Get("password") == b->Get("password");
}

RepeatConnection::RepeatConnection(ConnectionPtr conn, std::shared_ptr<RequestRepeater> repeat)
    : conn_(std::move(conn)), repeat_(std::move(repeat)) {}

std::shared_ptr<RepeatConnection> NewRepeatConnection(ConnectionPtr conn, std::shared_ptr<RequestRepeater> repeat) {
  return std::make_shared<RepeatConnection>(std::move(conn), std::move(repeat));
}

// Copies the pointer under the lock and releases the lock on return. The caller's copy keeps the
// connection alive if SetAuthentication swaps conn_ meanwhile, and no lock is held during a send,
// so Repeat can call SetAuthentication, which takes the same mutex.
ConnectionPtr RepeatConnection::Current() const {
  std::lock_guard lock(mu_);
  return conn_;
}

Result<ResponsePtr> RepeatConnection::Do(const Context& ctx, Request& req) {
  for (;;) {
    // A fresh clone per send, on the connection as it is now: a
    // re-authentication inside Repeat takes effect for the next send.
    auto clone = req.Clone();
    auto result = Current()->Do(ctx, *clone);
    // The repeater gets either a response or an error: resp is null when the send failed, and err
    // is empty when it did not.
    ResponsePtr resp = result ? *result : nullptr;
    Error err = result ? Error() : result.error();
    // There is no limit on the rounds here; the loop ends when Repeat returns false, and the
    // caller gets the last result.
    if (!repeat_->Repeat(*this, resp, err)) return result;
  }
}

std::vector<std::string> RepeatConnection::Endpoints() const { return Current()->Endpoints(); }

Result<std::shared_ptr<Request>> RepeatConnection::NewRequest(std::string_view method, std::string_view path) {
  return Current()->NewRequest(method, path);
}

ProtocolSet RepeatConnection::Protocols() const { return Current()->Protocols(); }

Result<void> RepeatConnection::Unmarshal(const RawObject& data, const Target& target) const {
  return Current()->Unmarshal(data, target);
}

Result<void> RepeatConnection::UpdateEndpoints(std::vector<std::string> endpoints) {
  return Current()->UpdateEndpoints(std::move(endpoints));
}

Result<ConnectionPtr> RepeatConnection::SetAuthentication(AuthenticationPtr auth) {
  std::lock_guard lock(mu_);
  // Setting equal credentials again leaves conn_ alone and returns the sentinel, so a caller can
  // tell "nothing changed" from a real failure.
  if (IsAuthenticationTheSame(auth_.get(), auth.get())) return Failure(ErrAuthenticationNotChanged);
  // auth is passed on without a move because it is still needed below. conn_ and auth_ change
  // together, and only after this call has succeeded.
  auto next = conn_->SetAuthentication(auth);
  if (!next) return Failure(ApplyWithStack(next.error()));
  conn_ = *next;
  auth_ = std::move(auth);
  // Returns this same object, so callers keep using the handle they have. That requires a
  // shared_ptr owner, which NewRepeatConnection provides.
  return ConnectionPtr(shared_from_this());
}

}  // namespace vivodareze::quorvex::http
