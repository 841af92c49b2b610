/*
 * Supplies credentials as one fixed header, and wraps a connection so that a 401 reply leads to
 * one renewal and one resend. The wrapper holds no credentials itself: they live in the inner
 * connection, to which it forwards its calls. Do and Stream send through that connection and, when
 * refused, run ReAuth before sending the same request again.
 */
#include "quorvex/v2/connection/auth.h"

#include <mutex>

#include "platform/base64/base64.h"

namespace vivodareze::quorvex::v2::connection {

namespace {

class HeaderAuth final : public Authentication {
 public:
  HeaderAuth(std::string key, std::string value) : key_(std::move(key)), value_(std::move(value)) {}
  Result<void> RequestModifier(Request& r) override {
    r.AddHeader(key_, value_);
    return Ok();
  }

 private:
  std::string key_;
  std::string value_;
};

class WrapAuthenticationConnection final : public Connection {
 public:
  WrapAuthenticationConnection(AuthenticationGetter getter, std::shared_ptr<Connection> inner)
      : getter_(std::move(getter)), inner_(std::move(inner)) {}

  const connection::Decoder& Decoder(std::string_view content_type) const override {
    return inner_->Decoder(content_type);
  }
  std::shared_ptr<Authentication> GetAuthentication() const override { return inner_->GetAuthentication(); }
  std::shared_ptr<connection::Endpoint> GetEndpoint() const override { return inner_->GetEndpoint(); }
  Result<std::unique_ptr<Request>> NewRequest(std::string method, const std::vector<std::string>& parts) override {
    return inner_->NewRequest(std::move(method), parts);
  }
  Result<std::unique_ptr<Request>> NewRequestWithEndpoint(const std::string& endpoint, std::string method,
                                                          const std::vector<std::string>& parts) override {
    return inner_->NewRequestWithEndpoint(endpoint, std::move(method), parts);
  }
  Result<void> SetEndpoint(std::shared_ptr<connection::Endpoint> endpoint) override {
    return inner_->SetEndpoint(std::move(endpoint));
  }
  // Fails for null as well. ReAuth avoids this refusal by setting the credentials on the inner
  // connection directly.
  Result<void> SetAuthentication(std::shared_ptr<Authentication>) override {
    return Failure(New("Unable to override authentication when it wrapped by Authentication wrapper"));
  }

  // Only a reply with code 401 triggers a renewal. When the allowed list turns a 401 into an
  // error, that error is returned at once. The second answer is final whatever its code, so a call
  // sends its request at most twice.
  Result<Response> Do(const Context& ctx, Request& request, const Target& output,
                      const std::vector<int>& allowed) override {
    auto first = inner_->Do(ctx, request, output, allowed);
    if (!first || first->Code() != 401) return first;
    if (auto r = ReAuth(ctx); !r) return Failure(r.error());
    return inner_->Do(ctx, request, output, allowed);
  }

  Result<StreamReply> Stream(const Context& ctx, Request& request) override {
    auto first = inner_->Stream(ctx, request);
    if (!first) return Failure(first.error());
    if (first->response.Code() != 401) return first;
    (void)Drain(*first->body);
    // The result of draining the refused body is ignored, so a failure there doesn't stop the
    // renewal.
    if (auto r = ReAuth(ctx); !r) return Failure(r.error());
    return inner_->Stream(ctx, request);
  }

 private:
  // Clears the credentials before calling the getter, so that requests the getter makes on the
  // inner connection don't carry the refused ones. If the getter fails they stay cleared, and the
  // next call goes out without them. The lock is held while the getter runs, so the getter must
  // use the connection it is given: a 401 through this wrapper would lock the same mutex again.
  Result<void> ReAuth(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (auto r = inner_->SetAuthentication(nullptr); !r) return r;
    auto auth = getter_(ctx, *inner_);
    if (!auth) return Failure(auth.error());
    return inner_->SetAuthentication(std::move(*auth));
  }

  AuthenticationGetter getter_;
  std::shared_ptr<Connection> inner_;
  std::mutex mu_;  // serialises renewals
};

}  // namespace

std::shared_ptr<Authentication> NewHeaderAuth(std::string key, std::string value) {
  return std::make_shared<HeaderAuth>(std::move(key), std::move(value));
}

// The colon stays even with an empty password: user "root" gives "root:", sent as "Basic
// cm9vdDo=".
std::shared_ptr<Authentication> NewBasicAuth(const std::string& user, const std::string& password) {
  return NewHeaderAuth("Authorization", "Basic " + base64::Encode(user + ":" + password));
}

std::function<std::shared_ptr<Connection>(std::shared_ptr<Connection>)> WrapAuthentication(AuthenticationGetter getter) {
  // The getter is copied into each wrapper, so the returned function can wrap several connections,
  // each with its own renewal lock.
  return [getter = std::move(getter)](std::shared_ptr<Connection> inner) -> std::shared_ptr<Connection> {
    return std::make_shared<WrapAuthenticationConnection>(getter, std::move(inner));
  };
}

}  // namespace vivodareze::quorvex::v2::connection
