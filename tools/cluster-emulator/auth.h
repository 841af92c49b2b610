// Authentication as the cluster does it: a bearer JWT signed with the
// cluster's secret, or Basic with a user's password.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"
#include "platform/runtime/error.h"

namespace vivodareze::emulator {

class Authenticator {
 public:
  Authenticator(std::string jwt_secret, std::string root_password);

  // The secret can change at run time; tokens signed with the old one are
  // refused from then on.
  void SetJwtSecret(std::string secret);
  std::string jwt_secret() const;

  // Users and their passwords (the users interface changes them). Only a
  // salted SHA-256 hash of a password is kept.
  void SetUser(const std::string& user, std::string_view password, bool active = true);
  void RemoveUser(const std::string& user);
  bool HasUser(const std::string& user) const;

  // What a user document stores of a user's password (hex texts).
  struct Credentials {
    std::string salt;
    std::string hash;
    bool active = true;
    bool operator==(const Credentials&) const = default;
  };
  std::optional<Credentials> CredentialsOf(const std::string& user) const;
  void SetCredentials(const std::string& user, Credentials credentials);
  // Whether the password is the user's (active users only).
  bool CheckPassword(std::string_view user, std::string_view password) const;

  // The user a valid JWT stands for: the cluster's own superuser, which
  // may write while the cluster is read-only.
  static constexpr std::string_view kSuperuser = "";

  // Checks an "Authorization" value; answers the user (kSuperuser for a
  // valid token, whose claims name no user we check) or the reason for
  // refusal.
  Result<std::string> Check(std::string_view authorization, Time now) const;

 private:
  mutable std::mutex mu_;
  std::string jwt_secret_;
  std::map<std::string, Credentials, std::less<>> users_;
};

}  // namespace vivodareze::emulator
