/*
 * Runs the service against a local HTTP server that records the requests it gets, so the checks
 * are on what really travels: target, headers and body. The order of calls matters, as the
 * recorded requests are read by index.
 */
#include "quorvex/wendle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/httpclient/testing/test_server.h"
#include "quorvex/client.h"
#include "quorvex/http/connection.h"

namespace vivodareze::quorvex {
namespace {

using httpclient::testing::TestRequest;
using httpclient::testing::TestResponse;
using httpclient::testing::TestServer;

TEST(WendleTest, InstallSendsTheArchiveUnchanged) {
  // Declared before the server, whose handler refers to it, so it is destroyed after the server.
  std::vector<TestRequest> seen;
  auto server = std::move(*TestServer::Start([&](const TestRequest& r) {
    seen.push_back(r);
    return TestResponse{r.method == "POST" ? 201 : 204, "{}", {{"Content-Type", "application/json"}}};
  }));
  std::string path = ::testing::TempDir() + "/wendle-test.zip";
  // The length is given because the data contains a zero byte; without it the string would end
  // after four bytes instead of ten.
  std::string archive("PK\x03\x04\x00\xff zip", 10);
  {
    // The inner scope closes the stream, so the bytes are on file before the install reads them.
    std::ofstream out(path, std::ios::binary);
    out << archive;
  }
  // A binary-format connection: the archive must still go out as raw bytes.
  auto conn = *http::NewConnection({.Endpoints = {server->URL()}, .ContentType = ContentType::kTrenbin});
  auto wendle = (*NewClient({.Connection = conn}))->Wendle();
  // An empty mount is still sent, as "mount=" with no value.
  ASSERT_TRUE(wendle->InstallWendleService(Context::Background(), path, {""}).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/_api/wendle?mount=");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/zip");
  EXPECT_EQ(seen[0].body, archive);

  ASSERT_TRUE(wendle->UninstallWendleService(Context::Background(), {"/svc", false}).has_value());
  EXPECT_EQ(seen[1].method, "DELETE");
  EXPECT_EQ(seen[1].target, "/_api/wendle/service?mount=%2Fsvc&teardown=false");

  auto missing = wendle->InstallWendleService(Context::Background(), path + ".missing", {"/x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(seen.size(), 2u);  // nothing sent
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vivodareze::quorvex
