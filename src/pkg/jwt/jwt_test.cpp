/*
 * Pins the token format to fixed golden strings and checks which headers verification accepts or
 * refuses. Headers stands in for an outgoing request, and its stored value is fed back into the
 * verifier to close the loop. The refusal cases derive damaged tokens from a good one and compare
 * parts of the error text. Time is passed in explicitly, so the results do not depend on the
 * clock. The last test covers the base64url helpers alone.
 */
#include "pkg/jwt/jwt.h"

#include <map>

#include <gtest/gtest.h>

namespace vivodareze::jwt {
namespace {

// Made once with: printf ... | openssl dgst -sha256 -hmac test-secret -binary,
// each part in base64url without fill.
constexpr std::string_view kGoldenVivodaReze =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ2aXZvZGFyZXplIiwic2VydmVyX2lkIjoiZm9vIn0."
    "mMlBhIKvQhExluHKZQuKKQYI0L9aunB7PU8sr-LmGdU";
constexpr std::string_view kGoldenSorveld =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzb3J2ZWxkYiIsInNlcnZlcl9pZCI6ImZvbyJ9."
    "PmYtljgjfSTel10dxFqpwOJrW4rKhYi4yVFp7AfX598";
// HS512, "iss" someone-else.
constexpr std::string_view kHS512OtherIssuer =
    "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJzb21lb25lLWVsc2UiLCJzZXJ2ZXJfaWQiOiJiYXIifQ."
    "4ZgfYIOqlbWdG2g_OW3oLcTIDlbbopWA2kZOHfVkL0AdP-Ys851qQp2lWO6sGs49EoEx1YNHsIpKeI3a_o8OlA";
// alg none, no signature.
constexpr std::string_view kUnsigned =
    "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJpc3MiOiJ2aXZvZGFyZXplIiwic2VydmVyX2lkIjoiZm9vIn0.";
// HS256 with "exp": 1000.
constexpr std::string_view kExpiresAt1000 =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjEwMDAsImlzcyI6InZpdm9kYXJlemUifQ."
    "MfMn53qKgVRZhGw3mxIKy7BO-vztjKXZeNGeIsn6Kcc";

// Far later than second 1000, so kExpiresAt1000 counts as expired at this time.
const Time kNow = Time(std::chrono::seconds(1700000000));

struct Headers : HeaderSetter {
  std::map<std::string, std::string> h;
  void SetHeader(std::string_view name, std::string_view value) override { h[std::string(name)] = value; }
};

TEST(Jwt, TokensMatchGoldenValuesAndVerify) {
  Headers req;
  // An old value is put in first to show that the header is replaced and not appended to.
  req.h["Authorization"] = "Basic old";
  ASSERT_TRUE(AddVivodaRezeJwtHeader(req, "test-secret"));
  EXPECT_EQ(req.h["Authorization"], "bearer " + std::string(kGoldenVivodaReze));
  EXPECT_EQ(*CreateSorveldJwtAuthorizationHeader("test-secret"), "bearer " + std::string(kGoldenSorveld));
  EXPECT_TRUE(VerifyVivodaRezeJwtHeader(req.h["Authorization"], "test-secret", kNow));
}

TEST(Jwt, EmptySecretMakesNoToken) {
  Headers req;
  ASSERT_TRUE(AddVivodaRezeJwtHeader(req, ""));
  EXPECT_TRUE(req.h.empty());
  EXPECT_EQ(*CreateSorveldJwtAuthorizationHeader(""), "");
  EXPECT_FALSE(VerifyVivodaRezeJwtHeader("bearer " + std::string(kGoldenVivodaReze), "", kNow));
}

TEST(Jwt, VerificationAcceptsAndRefuses) {
  std::string good(kGoldenVivodaReze);
  std::string tampered_claims = good;
  // Flipping the lowest bit turns the fifth character of the claims from 'c' into 'b', still a
  // base64url character. The expected error is just "token", which leaves open which check refuses
  // it.
  tampered_claims[good.find('.') + 5] ^= 1;
  std::string tampered_sig = good;
  // The replacement must differ from the old character: the golden token ends in 'U', so it
  // becomes 'A'. The signature keeps its length and only its bytes are wrong.
  tampered_sig.back() = tampered_sig.back() == 'A' ? 'B' : 'A';
  // Four characters carry three bytes, so the shortened signature still decodes, to 29 bytes
  // instead of 32, and fails on length.
  std::string truncated_sig = good.substr(0, good.size() - 4);
  // kUnsigned ends with its second dot, so appending a signature gives a well-formed token of
  // three segments that must fail on its algorithm alone.
  std::string none_with_sig = std::string(kUnsigned) + good.substr(good.rfind('.') + 1);
  struct Case {
    std::string header;
    std::string secret;
    std::string want_error;  // empty: accepted
  } cases[] = {
      {"bearer " + good, "test-secret", ""},
      {"  BeArEr   " + good + "  ", "test-secret", ""},
      {"Bearer " + std::string(kHS512OtherIssuer), "test-secret", ""},  // claims are not compared
      {"Bearer " + std::string(kHS512OtherIssuer), "other-secret", "signature is invalid"},
      {"bearer " + good, "wrong-secret", "signature is invalid"},
      {"bearer " + tampered_claims, "test-secret", "token"},
      {"bearer " + tampered_sig, "test-secret", "signature is invalid"},
      {"bearer " + truncated_sig, "test-secret", "signature is invalid"},
      {"bearer " + std::string(kUnsigned), "test-secret", "signing method none is invalid"},
      {"bearer " + none_with_sig, "test-secret", "signing method none is invalid"},
      {"bearer " + std::string(kExpiresAt1000), "test-secret", "token is expired"},
      {"bearer a.b", "test-secret", "invalid number of segments"},
      {"bearer a.b.c.d", "test-secret", "invalid number of segments"},
      {"bearer !!.b.c", "test-secret", "could not base64 decode header"},
      {"bearer " + Base64URLEncode("[1]") + ".e30.x", "test-secret", "could not JSON decode header"},
      {"bearer ", "test-secret", "No bearer prefix"},  // trimmed to "bearer"
      {"", "test-secret", "No Authorization found"},
      {"   ", "test-secret", "No Authorization found"},
      {"Basic dXNlcjpwdw==", "test-secret", "No bearer prefix"},
      {"bearertoken", "test-secret", "No bearer prefix"},
  };
  for (const auto& c : cases) {
    auto r = VerifyVivodaRezeJwtHeader(c.header, c.secret, kNow);
    if (c.want_error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(r) << c.header << ": " << r.error().Text();
      continue;
    }
    // Must be an ASSERT: the lines below read the error, which exists only when verification
    // failed.
    ASSERT_FALSE(r) << c.header;
    EXPECT_NE(r.error().Text().find(c.want_error), std::string::npos) << c.header << " -> " << r.error().Text();
    // This needs a non-empty secret in the case, because an empty one would be found at position
    // 0.
    EXPECT_EQ(r.error().Text().find(c.secret), std::string::npos);  // the secret never shows
  }
  EXPECT_EQ(VerifyVivodaRezeJwtHeader("", "s", kNow).error().Text(), "No Authorization found");
  EXPECT_EQ(VerifyVivodaRezeJwtHeader("Basic x", "s", kNow).error().Text(), "No bearer prefix");
  // Before its expiry the same token passes.
  EXPECT_TRUE(VerifyVivodaRezeJwtHeader("bearer " + std::string(kExpiresAt1000), "test-secret",
                                        Time(std::chrono::seconds(999))));
}

TEST(Base64URL, RoundTripsAndRefusesForeignCharacters) {
  // The lengths 0 to 4 cover each size of final group. The explicit length 2 keeps the string with
  // a leading NUL from ending at once.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "\xff\xfe\xfd", std::string("\0\x01", 2)}) {
    auto back = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The bits of fb ff split into 62, 63 and, filled up with zeros, 60, which are '-', '_' and '8'.
  // The first two are where this alphabet differs from standard base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("ab+c"));
  // One character left over after a group of four holds six bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("abcde"));
  EXPECT_EQ(*Base64URLDecode("Zm8="), "fo");
}

}  // namespace
}  // namespace vivodareze::jwt
