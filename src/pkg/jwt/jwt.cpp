/*
 * Creates and checks HMAC-signed compact tokens and wraps them in bearer headers. CreateToken
 * joins the encoded header and claims with a dot, signs that text and appends the encoded
 * signature. VerifyToken splits the token, takes the digest from its header, recomputes the
 * signature over the received text and looks at the time claims last. The header functions treat
 * an empty secret as authentication being off: nothing is sent, while verification refuses.
 * Failures travel back as Result errors.
 */
#include "pkg/jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>


#include "platform/base64/base64.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/strings/fold.h"

namespace vivodareze::jwt {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Acts as the list of accepted algorithms: names are matched exactly, and null for any other word,
// "none" included, makes VerifyToken refuse the token.
const EVP_MD* Digest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Sized for the largest digest; len receives the real size, such as 32 bytes for SHA-256, and
  // only that many are returned.
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // OpenSSL wants a non-null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const void* k = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           out.data(), &len) == nullptr) {
    return Failure(New("failed to compute the token signature"));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

Error Malformed(std::string_view why) { return Errorf("token is malformed: {}", why); }

// A decoded segment: the JSON object and the text its views point into.
struct Segment {
  // Held on the heap so that the characters keep their address when a Segment is moved. A plain
  // std::string may store short text inside itself, and moving it would leave the views in object
  // dangling.
  std::unique_ptr<std::string> text;
  json::Value object;
};

Result<Segment> DecodeSegment(std::string_view segment, std::string_view what) {
  auto raw = Base64URLDecode(segment);
  if (!raw) return Failure(Malformed(fmt::format("could not base64 decode {}", what)));
  Segment out{std::make_unique<std::string>(std::move(*raw)), {}};
  auto parsed = json::Parse(*out.text);
  // Valid JSON that is not an object, such as [1], is refused here, so callers can use Find on the
  // result.
  if (!parsed || parsed->kind() != json::Kind::kObject) {
    return Failure(Malformed(fmt::format("could not JSON decode {}", what)));
  }
  out.object = std::move(*parsed);
  return out;
}

// An absent claim sets no limit, but one that is present and not a number is an error. Both bounds
// are inclusive: with "exp" 1000 the token passes at 1000 s and fails just after, and with "nbf"
// 1000 it passes from 1000 s on.
Result<void> CheckTimeClaims(const json::Value& claims, Time now) {
  double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  for (const char* name : {"exp", "nbf"}) {
    const json::Value* claim = claims.Find(name);
    if (claim == nullptr) continue;
    if (claim->kind() != json::Kind::kNumber) {
      return Failure(Malformed(fmt::format("invalid type for claim \"{}\"", name)));
    }
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    double t = std::strtod(std::string(claim->number_text()).c_str(), nullptr);
    if (std::string_view(name) == "exp" && now_s > t) return Failure(New("token has invalid claims: token is expired"));
    if (std::string_view(name) == "nbf" && now_s < t) {
      return Failure(New("token has invalid claims: token is not valid yet"));
    }
  }
  return {};
}

}  // namespace

std::string Base64URLEncode(std::string_view data) { return base64::EncodeRawURL(data); }

Result<std::string> Base64URLDecode(std::string_view text) {
  // Tokens come without padding, but a padded segment is accepted too.
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return base64::DecodeRawURL(text);
}

Result<std::string> CreateToken(std::string_view issuer, std::string_view jwtSecret) {
  // Members in alphabetical order, no blanks.
  json::Writer claims;
  claims.BeginObject();
  claims.Key("iss");
  claims.String(issuer);
  claims.Key("server_id");
  claims.String("foo");
  claims.EndObject();
  std::string signing_input =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims.text());
  auto sig = Hmac(EVP_sha256(), jwtSecret, signing_input);
  if (!sig) return Failure(sig.error());
  return signing_input + "." + Base64URLEncode(*sig);
}

Result<void> VerifyToken(std::string_view token, std::string_view jwtSecret, Time now) {
  size_t first = token.find('.');
  // Without a first dot, second becomes npos as well, so the next test covers zero dots and one
  // dot together; its other half refuses a third dot.
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Failure(Malformed("token contains an invalid number of segments"));
  }
  std::string_view header_part = token.substr(0, first);
  // For "a.b.c" first is 1 and second is 3, so this takes one character from position 2.
  std::string_view claims_part = token.substr(first + 1, second - first - 1);
  std::string_view sig_part = token.substr(second + 1);

  auto header = DecodeSegment(header_part, "header");
  if (!header) return Failure(header.error());
  const json::Value* alg_value = header->object.Find("alg");
  // A missing or non-string "alg" becomes empty text, for which Digest has no match.
  std::string alg = alg_value && alg_value->kind() == json::Kind::kString ? alg_value->string() : "";
  const EVP_MD* md = Digest(alg);
  if (md == nullptr) {
    return Failure(Errorf("token is unverifiable: signing method {} is invalid", alg.empty() ? "(none)" : alg));
  }
  auto claims = DecodeSegment(claims_part, "claims");
  if (!claims) return Failure(claims.error());

  auto sig = Base64URLDecode(sig_part);
  if (!sig) return Failure(Malformed("could not base64 decode signature"));
  // Signs the text as it arrived, up to the second dot, because re-encoding the parsed JSON could
  // give other bytes.
  auto want = Hmac(md, jwtSecret, token.substr(0, second));
  if (!want) return Failure(want.error());
  // The lengths must be compared first, since CRYPTO_memcmp reads want->size() bytes from both
  // sides. Its running time does not depend on where the bytes differ.
  if (sig->size() != want->size() || CRYPTO_memcmp(sig->data(), want->data(), want->size()) != 0) {
    return Failure(New("token signature is invalid: signature is invalid"));
  }
  return CheckTimeClaims(claims->object, now);
}

Result<std::string> CreateSorveldJwtAuthorizationHeader(std::string_view jwtSecret) {
  if (jwtSecret.empty()) return std::string();
  auto token = CreateToken("sorveldb", jwtSecret);
  if (!token) return Failure(token.error());
  return "bearer " + *token;
}

Result<void> AddVivodaRezeJwtHeader(HeaderSetter& req, std::string_view jwtSecret) {
  if (jwtSecret.empty()) return {};
  auto token = CreateToken("vivodareze", jwtSecret);
  if (!token) return Failure(token.error());
  req.SetHeader("Authorization", "bearer " + *token);
  return {};
}

Result<void> VerifyVivodaRezeJwtHeader(std::string_view authorization, std::string_view jwtSecret, Time now) {
  if (jwtSecret.empty()) return Failure(New("JWT authentication is not configured"));
  // Trimming comes before the prefix test, so a bare "bearer " loses its blank and is reported as
  // lacking the prefix.
  std::string_view value = TrimSpace(authorization);
  if (value.empty()) return Failure(New("No Authorization found"));
  constexpr std::string_view kPrefix = "bearer ";
  if (!strings::HasPrefixFold(value, kPrefix)) {
    return Failure(New("No bearer prefix"));
  }
  return VerifyToken(TrimSpace(value.substr(kPrefix.size())), jwtSecret, now);
}

}  // namespace vivodareze::jwt
