/*
 * Checks which inputs select a cached client and when the cache lets one go. The tests ask a fresh
 * ClientCache for clients and compare the returned pointers: equal pointers mean a cache hit,
 * different ones a separate client. The expiry tests move a ManualClock by hand, so days of token
 * renewals take no waiting. Where the credentials on the wire matter, a FakeMaster records the
 * request that a Health call sends.
 */
#include "client/client_cache.h"

#include <gtest/gtest.h>

#include "client/testing/fake_master.h"
#include "client/status_error.h"

namespace vivodareze::client {
namespace {

using testing::FakeMaster;

TEST(ClientCacheTest, SameKeySameClientAnyDifferenceAnotherOne) {
  ClientCache cache;
  Endpoint eps{"http://127.0.0.1:1", "http://127.0.0.1:2"};
  Authentication auth{.JWTSecret = "s", .Username = "u", .Password = "p"};
  // Returns a raw pointer, which outlives c because the cache holds its own reference. The entries
  // compared here all stay in the cache, so no two clients can have the same address by reuse.
  auto get = [&](const EndpointsCreator& ec, const Authentication& a, bool insecure) {
    auto c = cache.GetClient(ec, a, insecure);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c->get();
  };
  API* base = get(ExternalEndpoints(eps), auth, false);
  EXPECT_EQ(base, get(ExternalEndpoints(eps), auth, false));

  Authentication other_secret = auth;
  other_secret.SetJWTSecret("t");
  Authentication other_token = auth;
  other_token.TLS.Client.ClientToken = "tok";
  Authentication other_ca = auth;
  other_ca.TLS.CACertificate = "";  // same as auth: stays equal
  struct Case {
    const char* name;
    API* client;
  } differ[] = {
      {"endpoint order", get(ExternalEndpoints(Endpoint{eps[1], eps[0]}), auth, false)},
      {"fixed endpoints", get(ExternalEndpoints(eps, true), auth, false)},
      {"verification", get(ExternalEndpoints(eps), auth, true)},
      {"JWT secret", get(ExternalEndpoints(eps), other_secret, false)},
      {"client token", get(ExternalEndpoints(eps), other_token, false)},
  };
  for (const auto& c : differ) EXPECT_NE(c.client, base) << c.name;
  EXPECT_EQ(get(ExternalEndpoints(eps), other_ca, false), base);
  // The internal flag is not part of the key: the same endpoints and
  // credentials give the same client.
  EXPECT_EQ(get(InternalEndpoints(eps), auth, false), base);
}

TEST(ClientCacheTest, OneCredentialSchemeByPrecedence) {
  FakeMaster m(FakeMaster::Answer(200, ""));
  ClientCache cache;
  // The first case sets a user name and a JWT secret together; only the Basic header, made of user
  // name, colon and password in Base64, may arrive.
  struct Case {
    const char* name;
    Authentication auth;
    std::string authorization;
  } cases[] = {
      {"user name wins over JWT secret", {.JWTSecret = "s", .Username = "u", .Password = "p"}, "Basic dTpw"},
      {"client token as bearer", {.TLS = {.Client = {.ClientToken = "tok"}}}, "Bearer tok"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = cache.GetClient(ExternalEndpoints(Endpoint{m.URL()}), c.auth, true);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    ASSERT_TRUE((*client)->Health(Context::Background()).has_value());
    EXPECT_EQ(m.Last().Header("Authorization"), c.authorization);
    // The case without credentials must send no header at all, which comparing values alone would
    // not tell from an empty one.
    EXPECT_EQ(m.Last().HasHeader("Authorization"), !c.authorization.empty());
  }
}

TEST(ClientCacheTest, VerificationFlagDecidesWhetherThePeerIsChecked) {
  auto pki = httpclient::testing::MakeTestPKI();
  ASSERT_TRUE(pki.has_value());
  httpclient::testing::TestTLS tls{pki->server_cert_pem, pki->server_key_pem, ""};
  FakeMaster m(FakeMaster::Answer(200, ""), &tls);
  ClientCache cache;
  ExternalEndpoints eps(Endpoint{m.URL()});
  auto insecure = cache.GetClient(eps, {}, true);
  ASSERT_TRUE(insecure.has_value());
  EXPECT_TRUE((*insecure)->Health(Context::Background()).has_value());
  // The flag is part of the key, so this is another client than the insecure one although
  // endpoints and credentials are the same.
  auto verifying = cache.GetClient(eps, {}, false);
  ASSERT_TRUE(verifying.has_value());
  EXPECT_FALSE((*verifying)->Health(Context::Background()).has_value());
  // With the CA the same peer verifies.
  auto with_ca = cache.GetClient(eps, {.TLS = {.CACertificate = pki->ca_cert_pem}}, false);
  ASSERT_TRUE(with_ca.has_value());
  auto r = (*with_ca)->Health(Context::Background());
  EXPECT_TRUE(r.has_value()) << r.error().Text();
}

// A worker that renews its client token for hours keeps one client per live
// token: each renewal replaces the previous token's client.
TEST(ClientCacheTest, TokenRenewalsKeepTheCacheFlat) {
  // Declared before the cache, which keeps a reference to it and so has to be destroyed first.
  ManualClock clock;
  ClientCache cache(clock);
  ExternalEndpoints masters(Endpoint{"http://127.0.0.1:1"});
  ExternalEndpoints worker(Endpoint{"http://127.0.0.1:2"});
  // A client without token stays for the life of the cache.
  ASSERT_TRUE(cache.GetClient(worker, {.JWTSecret = "s"}, false).has_value());
  size_t largest = 0;
  std::shared_ptr<API> previous;
  for (int i = 0; i < 10'000; ++i) {
    Authentication auth{.TLS = {.Client = {.ClientToken = "token-" + std::to_string(i)}}};
    // Each token lives an hour while the clock moves a minute per turn, so some 60 tokens are
    // unexpired at a time. Expiry alone would let the cache grow to about that many; replacing the
    // previous token's client keeps it at one for these endpoints.
    auto c = cache.GetClient(masters, auth, false, clock.Now() + hours(1));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    // previous still owns the last client, so its address cannot be reused and an unequal pointer
    // proves a new client.
    ASSERT_NE(*c, previous);
    previous = *c;
    largest = std::max(largest, cache.Size());
    clock.Advance(minutes(1));
  }
  EXPECT_EQ(largest, 2u);
  // The client of the newest token is still the one handed out for it.
  Authentication newest{.TLS = {.Client = {.ClientToken = "token-9999"}}};
  // Counted from the start, the last turn ran at minute 9,999 and its token lasts until minute
  // 10,059; the clock now stands at 10,000, so the entry is still held.
  EXPECT_EQ(*cache.GetClient(masters, newest, false), previous);
}

TEST(ClientCacheTest, ExpiredTokenClientIsDropped) {
  ManualClock clock;
  ClientCache cache(clock);
  ExternalEndpoints a(Endpoint{"http://127.0.0.1:1"});
  ExternalEndpoints b(Endpoint{"http://127.0.0.1:2"});
  Authentication topic{.TLS = {.Client = {.ClientToken = "topic-token"}}};
  auto first = cache.GetClient(a, topic, false, clock.Now() + seconds(30));
  ASSERT_TRUE(first.has_value());
  // Other peers with their own tokens do not replace it.
  ASSERT_TRUE(cache.GetClient(b, topic, false, clock.Now() + hours(1)).has_value());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(*cache.GetClient(a, topic, false, clock.Now() + seconds(30)), *first);

  // 31 seconds pass the 30 given for a, not the hour given for b. The next lookups name only b, so
  // dropping a's entry does not depend on anyone asking for it again.
  clock.Advance(seconds(31));
  EXPECT_EQ(cache.GetClient(b, topic, false).value(), cache.GetClient(b, topic, false).value());
  EXPECT_EQ(cache.Size(), 1u);  // the expired one is gone
  // Asked again, the expired token gets a new client; the holder of the old
  // one still has it.
  auto again = cache.GetClient(a, topic, false, clock.Now() + seconds(30));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *first);
  EXPECT_FALSE((*first)->Endpoint().empty());
}

TEST(ClientCacheTest, Failures) {
  ClientCache cache;
  auto none = cache.GetClient(ExternalEndpoints(Endpoint{}), {}, false);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Text().starts_with("no endpoints configured")) << none.error().Text();
  EXPECT_TRUE(IsStatusErrorWithCode(none.error(), 412));

  Authentication bad{.TLS = {.CACertificate = "garbage"}};
  // The CA text is parsed while the client is made, so the error comes from GetClient itself and
  // nothing needs to listen on port 1.
  auto ext = cache.GetClient(ExternalEndpoints(Endpoint{"https://127.0.0.1:1"}), bad, false);
  ASSERT_FALSE(ext.has_value());
  EXPECT_TRUE(ext.error().Text().starts_with(
      "can not create client: can not create external sorvelsync client: could not create tls.Config from TLSConfig"))
      << ext.error().Text();
  // The internal flag is not part of the key, so getting the internal wording here also shows that
  // the failed external attempt left nothing behind.
  auto in = cache.GetClient(InternalEndpoints(Endpoint{"https://127.0.0.1:1"}), bad, false);
  ASSERT_FALSE(in.has_value());
  EXPECT_TRUE(in.error().Text().starts_with("can not create client: can not create internal sorvelsync client: "))
      << in.error().Text();
}

TEST(ClientCacheTest, AuthenticationStringMasksSecrets) {
  Authentication a{.TLS = {.Client = {.ClientCertificate = "CERT", .ClientKey = "KEY", .ClientToken = ""},
                           .CACertificate = "CA"},
                   .JWTSecret = "JWT",
                   .Username = "user",
                   .Password = "PW"};
  EXPECT_EQ(a.String(), "CERT/<masked>//CA:<masked>:user:<masked>");
  EXPECT_TRUE(a.Equals(a.TLS));
}

}  // namespace
}  // namespace vivodareze::client
