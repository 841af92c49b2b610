#include "cluster-emulator/auth.h"

#include <openssl/crypto.h>

#include "pkg/jwt/jwt.h"
#include "platform/base64/base64.h"

namespace vivodareze::emulator {
namespace {

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Authenticator::Authenticator(std::string jwt_secret, std::string root_password) : jwt_secret_(std::move(jwt_secret)) {
  users_["root"] = User{std::move(root_password), true};
}

void Authenticator::SetJwtSecret(std::string secret) {
  std::lock_guard lock(mu_);
  jwt_secret_ = std::move(secret);
}

std::string Authenticator::jwt_secret() const {
  std::lock_guard lock(mu_);
  return jwt_secret_;
}

void Authenticator::SetUser(const std::string& user, std::string password, bool active) {
  std::lock_guard lock(mu_);
  users_[user] = User{std::move(password), active};
}

void Authenticator::RemoveUser(const std::string& user) {
  std::lock_guard lock(mu_);
  users_.erase(user);
}

bool Authenticator::HasUser(const std::string& user) const {
  std::lock_guard lock(mu_);
  return users_.contains(user);
}

bool Authenticator::CheckPassword(std::string_view user, std::string_view password) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  return it != users_.end() && it->second.active && SameSecret(it->second.password, password);
}

Result<std::string> Authenticator::Check(std::string_view authorization, Time now) const {
  if (authorization.empty()) return Failure(New("no credentials"));
  if (StartsWithNoCase(authorization, "bearer ")) {
    std::string_view token = authorization.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    std::string secret = jwt_secret();
    if (secret.empty()) return Failure(New("no JWT secret set"));
    auto ok = jwt::VerifyToken(token, secret, now);
    if (!ok) return Failure(ok.error());
    return std::string(kSuperuser);
  }
  if (StartsWithNoCase(authorization, "basic ")) {
    auto decoded = base64::Decode(authorization.substr(6));
    if (!decoded) return Failure(New("malformed basic credentials"));
    size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Failure(New("malformed basic credentials"));
    std::string user = decoded->substr(0, colon);
    if (!CheckPassword(user, std::string_view(*decoded).substr(colon + 1))) {
      return Failure(New("wrong user name or password"));
    }
    return user;
  }
  return Failure(New("unknown authorization scheme"));
}

}  // namespace vivodareze::emulator
