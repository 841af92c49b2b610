/*
 * Runs a loopback HTTP server around one handler and makes the certificates for testing it over
 * TLS. Start launches a fake peer with no scripted routes and installs the handler as its
 * fallback, so every request reaches it; the lambda there translates between the two sets of
 * request and answer types. MakeTestPKI is independent of the server: its PEM texts can fill a
 * TestTLS before Start.
 */
#include "platform/httpclient/testing/test_server.h"

#include "platform/http/testing/test_pki.h"
#include "platform/strings/fold.h"

namespace vivodareze::httpclient::testing {

bool TestRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return true;
  }
  return false;
}

// An absent header and one sent with an empty value both give an empty string; HasHeader tells
// them apart.
std::string TestRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (strings::EqualFold(k, name)) return v;
  }
  return {};
}

Result<std::unique_ptr<TestServer>> TestServer::Start(TestHandler handler, const TestTLS* tls) {
  auto peer = FakePeer::Start({.tls = tls, .record = false});
  if (!peer) return Failure(peer.error());
  (*peer)->Fallback([handler = std::move(handler)](const Recorded& r) {
    TestResponse resp = handler(TestRequest{.method = r.method,
                                            .target = r.target,
                                            .headers = r.headers,
                                            .body = r.body,
                                            .peer_cert_subject = r.peer_cert_subject});
    Answer a;
    a.status = resp.status;
    a.body = std::move(resp.body);
    a.headers = std::move(resp.headers);
    a.hang_up = resp.hang_up;
    return a;
  });
  // The caller learns the port only now, with the handler already in place, so its clients never
  // meet the peer's 404 for unscripted routes.
  return std::unique_ptr<TestServer>(new TestServer(std::move(*peer)));
}

// ---- test certificates ----

namespace {

// The first certificate of a PEM chain.
std::string Leaf(const std::string& chain) {
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----\n";
  const size_t end = chain.find(kEnd);
  // A marker found at offset 700 keeps 726 characters, its newline included; without a match the
  // text is returned whole.
  return end == std::string::npos ? chain : chain.substr(0, end + kEnd.size());
}

}  // namespace

Result<TestPKI> MakeTestPKI() {
  using http::testing::MakeCertificate;
  constexpr std::chrono::seconds kValidFor = std::chrono::hours(24 * 30);
  const http::testing::KeyPair ca = MakeCertificate({.common_name = "Test CA", .is_ca = true});
  const http::testing::KeyPair srv = MakeCertificate({.common_name = "127.0.0.1",
                                                      .dns_names = {"localhost"},
                                                      .ip_addresses = {"127.0.0.1"},
                                                      .valid_for = kValidFor},
                                                     &ca);
  const http::testing::KeyPair cli = MakeCertificate({.common_name = "test-client", .valid_for = kValidFor}, &ca);
  return TestPKI{.ca_cert_pem = ca.certificate_pem,
                 .ca_key_pem = ca.private_key_pem,
                 .server_cert_pem = Leaf(srv.certificate_pem),
                 .server_key_pem = srv.private_key_pem,
                 .client_cert_pem = Leaf(cli.certificate_pem),
                 .client_key_pem = cli.private_key_pem};
}

}  // namespace vivodareze::httpclient::testing
