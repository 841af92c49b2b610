/*
 * Holds user credentials as immutable objects that answer property lookups by name. Basic and JWT
 * share one class and differ only in the stored type, while a raw value has its own; callers see
 * just the shared const interface and choose by Type().
 */
#include "quorvex/authentication.h"

namespace vivodareze::quorvex {
namespace {

class UserNameAuthentication : public Authentication {
 public:
  UserNameAuthentication(AuthenticationType type, std::string user_name, std::string password)
      : type_(type), user_name_(std::move(user_name)), password_(std::move(password)) {}
  // A property outside these two gives "", the same as an empty user name or password, so a caller
  // that must tell them apart has to look at Type() first.
  std::string Get(std::string_view property) const override {
    if (property == "username") return user_name_;
    if (property == "password") return password_;
    return "";
  }
  AuthenticationType Type() const override { return type_; }

 private:
  AuthenticationType type_;
  std::string user_name_;
  std::string password_;
};

class RawAuthenticationValue : public Authentication {
 public:
  explicit RawAuthenticationValue(std::string value) : value_(std::move(value)) {}
  // Answers to "value" alone: asking a raw authentication for "username" or "password" gives "".
  std::string Get(std::string_view property) const override { return property == "value" ? value_ : ""; }
  AuthenticationType Type() const override { return AuthenticationType::kRaw; }

 private:
  std::string value_;
};

}  // namespace

AuthenticationPtr BasicAuthentication(std::string user_name, std::string password) {
  return std::make_shared<UserNameAuthentication>(AuthenticationType::kBasic, std::move(user_name),
                                                  std::move(password));
}

AuthenticationPtr JWTAuthentication(std::string user_name, std::string password) {
  return std::make_shared<UserNameAuthentication>(AuthenticationType::kJWT, std::move(user_name),
                                                  std::move(password));
}

AuthenticationPtr RawAuthentication(std::string value) {
  return std::make_shared<RawAuthenticationValue>(std::move(value));
}

}  // namespace vivodareze::quorvex
