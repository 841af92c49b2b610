// The master client's TLS: the masters' certificate checked against
// master.cacert (else the system's roots), the client certificate of
// auth.keyfile presented.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cmd/vivodareze/testing/operator_bed.h"
#include "platform/httpclient/testing/test_server.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using httpclient::testing::TestServer;
using ::testing::HasSubstr;
using testing::Outcome;

// Runs `get masters` against a real TLS server four times, changing only which of the CA and
// client key files are passed.
TEST(MasterConnection, VerifiesTheMastersAndPresentsTheClientCertificate) {
  auto pki = httpclient::testing::MakeTestPKI();
  ASSERT_TRUE(pki) << pki.error().Text();
  httpclient::testing::TestTLS tls{pki->server_cert_pem, pki->server_key_pem, pki->ca_cert_pem};
  // Filled in once the server has started, as its port is not known before. The handler captures
  // it by reference and so reads the final value.
  std::string url;
  std::string subject;
  auto server = TestServer::Start(
      [&](const TestRequest& r) -> TestResponse {
        subject = r.peer_cert_subject;
        // The client looks up the endpoints first; naming this server's own URL keeps the later
        // requests here.
        if (r.Path() == "/_api/endpoints") return {200, R"({"endpoints":[")" + url + R"("]})"};
        if (r.Path() == "/_api/masters") return {200, R"({"masters":[{"id":"m","endpoint":"e","leader":true}]})"};
        return {404, R"({"error":"not found"})"};
      },
      &tls);
  ASSERT_TRUE(server) << server.error().Text();
  url = (*server)->URL();

  // mkdtemp replaces the XXXXXX in place, so the string must be writable and dir holds the real
  // path afterwards.
  std::string dir = ::testing::TempDir() + "vz_tls_XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/ca.crt") << pki->ca_cert_pem;
  // One file carries the certificate followed by its key.
  std::ofstream(dir + "/client.keyfile") << pki->client_cert_pem << "\n" << pki->client_key_pem;

  testing::OperatorBed bed;
  const std::vector<std::string> base{"get", "masters", "--master.endpoint", url};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return bed.RunDriven(args, /*with_endpoint=*/false);  // failures are retried
  };

  Outcome trusted = with({"--master.cacert=" + dir + "/ca.crt", "--auth.keyfile=" + dir + "/client.keyfile"});
  EXPECT_EQ(trusted.status, 0) << trusted.log;
  EXPECT_THAT(trusted.out, HasSubstr("e         leader\n"));
  // The subject is that of the latest request, so it is checked before another run can overwrite
  // it.
  EXPECT_THAT(subject, HasSubstr("test-client"));

  // The test CA is not among the system's roots (retried for 30 s).
  Outcome untrusted = with({"--auth.keyfile=" + dir + "/client.keyfile"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_THAT(untrusted.log, HasSubstr(R"("message":"Fetching master info request failed")"));

  // The server asks for a client certificate signed by its CA.
  Outcome anonymous = with({"--master.cacert=" + dir + "/ca.crt"});
  EXPECT_EQ(anonymous.status, 1);

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // command reads it.
  std::ofstream(dir + "/not-a-ca.crt") << "hello";
  Outcome bad_ca = with({"--master.cacert=" + dir + "/not-a-ca.crt"});
  EXPECT_EQ(bad_ca.status, 1);
  EXPECT_THAT(bad_ca.log, HasSubstr(R"("message":"Invalid --master.cacert")"));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
