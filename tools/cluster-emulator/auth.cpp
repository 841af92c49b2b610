/*
 * Decides which user an Authorization value stands for: a bearer token is verified against the
 * cluster's secret and yields the superuser, while Basic credentials are checked against a salted
 * hash and yield the named user. The secret and the user table share one mutex, which each method
 * takes for itself. That mutex is not recursive, so Check holds no lock while it calls the other
 * methods.
 */
#include "cluster-emulator/auth.h"

#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "pkg/jwt/jwt.h"
#include "platform/base64/base64.h"
#include "platform/strings/fold.h"

namespace vivodareze::emulator {
namespace {

// CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence the
// size test first.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The salt goes in as its hex text, before the password. Stored hashes depend on this exact order
// and form.
std::string HashPassword(std::string_view salt, std::string_view password) {
  std::string salted(salt);
  salted += password;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), digest);
  return Hex(digest, sizeof digest);
}

Authenticator::Credentials MakeCredentials(std::string_view password, bool active) {
  unsigned char raw[8];
  // Stops the process rather than go on with a salt that is not random.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  Authenticator::Credentials c{Hex(raw, sizeof raw), "", active};
  c.hash = HashPassword(c.salt, password);
  return c;
}

}  // namespace

Authenticator::Authenticator(std::string jwt_secret, std::string root_password) : jwt_secret_(std::move(jwt_secret)) {
  users_["root"] = MakeCredentials(root_password, true);
}

void Authenticator::SetJwtSecret(std::string secret) {
  std::lock_guard lock(mu_);
  jwt_secret_ = std::move(secret);
}

std::string Authenticator::jwt_secret() const {
  std::lock_guard lock(mu_);
  return jwt_secret_;
}

void Authenticator::SetUser(const std::string& user, std::string_view password, bool active) {
  // Hashing happens before the lock is taken, so other requests do not wait for it.
  Credentials c = MakeCredentials(password, active);
  std::lock_guard lock(mu_);
  users_[user] = std::move(c);
}

std::optional<Authenticator::Credentials> Authenticator::CredentialsOf(const std::string& user) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

// Stores salt and hash as given, without hashing again; a plain password here would never match.
void Authenticator::SetCredentials(const std::string& user, Credentials credentials) {
  std::lock_guard lock(mu_);
  users_[user] = std::move(credentials);
}

void Authenticator::RemoveUser(const std::string& user) {
  std::lock_guard lock(mu_);
  users_.erase(user);
}

bool Authenticator::HasUser(const std::string& user) const {
  std::lock_guard lock(mu_);
  return users_.contains(user);
}

// An unknown user and an inactive one both give false, just like a wrong password.
bool Authenticator::CheckPassword(std::string_view user, std::string_view password) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(user);
  return it != users_.end() && it->second.active &&
         SameSecret(it->second.hash, HashPassword(it->second.salt, password));
}

Result<std::string> Authenticator::Check(std::string_view authorization, Time now) const {
  if (authorization.empty()) return Failure(New("no credentials"));
  if (strings::HasPrefixFold(authorization, "bearer ")) {
    std::string_view token = authorization.substr(7);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    // A copy taken under the lock, so a concurrent change of the secret cannot disturb the
    // verification.
    std::string secret = jwt_secret();
    if (secret.empty()) return Failure(New("no JWT secret set"));
    auto ok = jwt::VerifyToken(token, secret, now);
    if (!ok) return Failure(ok.error());
    return std::string(kSuperuser);
  }
  if (strings::HasPrefixFold(authorization, "basic ")) {
    auto decoded = base64::Decode(authorization.substr(6));
    if (!decoded) return Failure(New("malformed basic credentials"));
    // The first colon separates the two, so a password may contain colons: "root:a:b" is user root
    // with password "a:b".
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
