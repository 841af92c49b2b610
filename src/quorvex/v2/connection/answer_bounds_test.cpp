// The connection against a server that answers too much, and the credentials
// of an endpoint URL, which no error text may repeat.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "platform/httpclient/testing/fake_peer.h"
#include "platform/httpclient/testing/late_answer.h"
#include "platform/json/peer_text.h"
#include "platform/json/testing/heap_meter.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/call.h"
#include "quorvex/v2/connection/connection.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/connection/stream_call.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::connection {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;

std::shared_ptr<Connection> Connect(const std::string& url) {
  auto endpoints = NewMaglevHashEndpoints({url}, RequestDBNameValueExtractor);
  EXPECT_TRUE(endpoints) << endpoints.error().Text();
  return *NewHttpConnection({.Endpoint = *endpoints});
}

// A JSON answer of `total` bytes ("[" then `"",` repeated), counting what
// was sent.
Answer Huge(int64_t total, std::atomic<int64_t>& sent) {
  Answer a;
  a.headers = {{"Content-Type", "application/json"}};
  a.stream = [total, &sent](std::string& piece) {
    if (sent.load() >= total) return false;
    piece = sent.load() == 0 ? "[" : "";
    while (piece.size() < 256 * 1024) piece += "\"\",";
    sent += static_cast<int64_t>(piece.size());
    return true;
  };
  return a;
}

TEST(AnswerCapTest, CapsByTheKindOfCall) {
  struct Case {
    std::vector<std::string> path;
    int64_t cap;
  } cases[] = {
      {{"_api", "version"}, kControlAnswerBytes},
      {{"_db", "d", "_api", "collection"}, kControlAnswerBytes},
      {{"_db", "d", "_api", "documents"}, kControlAnswerBytes},
      {{"_db", "_api", "version"}, kControlAnswerBytes},  // a database named "_api"
      {{"_db", "d", "_api", "document", "c", "k"}, kBulkAnswerBytes},
      {{"_db", "d", "_api", "cursor"}, kBulkAnswerBytes},
      {{"_db", "d", "_api", "replication", "inventory"}, kBulkAnswerBytes},
      {{"_api", "replication", "clusterInventory"}, kBulkAnswerBytes},
  };
  auto conn = Connect("http://127.0.0.1:1");
  for (const auto& c : cases) {
    auto req = conn->NewRequest("GET", c.path);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)->MaxAnswerBytes(), c.cap) << NewUrl(c.path);
  }
}

// A 200 MiB answer to a control call is cut off at the control cap: the
// client stops reading there (the peer manages to send only the cap and what
// the socket buffers take), and nothing of it is decoded.
TEST(AnswerCapTest, RefusesAHugeAnswerToAControlCallAtItsCap) {
  auto peer = FakePeer::Start();
  ASSERT_TRUE(peer);
  std::atomic<int64_t> sent{0};
  (*peer)->On("GET", "/_api/version", Huge(int64_t{200} << 20, sent));
  auto conn = Connect((*peer)->URL());
  std::string version;
  auto got = CallGet(Context::Background(), *conn, "_api/version", IntoRawJSON(version));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), httpclient::ErrResponseTooLarge)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("answer to GET"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(version.empty());
  (*peer)->Stop();
  EXPECT_LT(sent.load(), kControlAnswerBytes + (int64_t{16} << 20));
}

// A server's error message becomes an error text of at most
// json::kPeerTextBytes, with a marker, whether the answer was read whole or
// as a stream: the errors the caller keeps hold no more than that.
TEST(AnswerCapTest, AHugeErrorMessageIsCutBeforeItBecomesAnError) {
  auto peer = FakePeer::Start();
  ASSERT_TRUE(peer);
  // A streamed answer's error body is read up to kErrorBodyBytes: its
  // message is made to fit there.
  const size_t kWhole = size_t{32} << 20, kStreamed = kErrorBodyBytes / 2;
  (*peer)->On("GET", "/_db/d/_api/document/c/k", Answer::Error(404, 1202, std::string(kWhole, 'x')));
  (*peer)->On("GET", "/_db/d/_api/replication/k", Answer::Error(404, 1202, std::string(kStreamed, 'x')));
  auto conn = Connect((*peer)->URL());
  const int64_t before = json::testing::HeapInUse();
  std::vector<std::pair<Error, size_t>> errors;
  auto whole = CallWithChecks(Context::Background(), *conn, "GET", "_db/d/_api/document/c/k", Target{}, {200}, {});
  ASSERT_FALSE(whole);
  errors.emplace_back(whole.error(), kWhole);
  auto req = conn->NewRequest("GET", {"_db", "d", "_api", "replication", "k"});
  ASSERT_TRUE(req);
  auto streamed = StreamCall(Context::Background(), *conn, **req, {200});
  ASSERT_FALSE(streamed);
  errors.emplace_back(streamed.error(), kStreamed);
  for (const auto& [err, message] : errors) {
    const auto* e = As<sorveldb::shared::SorvelError>(err);
    ASSERT_NE(e, nullptr) << err.Text().substr(0, 200);
    EXPECT_EQ(e->Code, 404);
    EXPECT_EQ(e->ErrorNum, 1202);
    EXPECT_LE(e->ErrorMessage.size(), json::kPeerTextBytes);
    EXPECT_LE(err.Text().size(), json::kPeerTextBytes);
    EXPECT_TRUE(err.Text().ends_with(fmt::format("... (cut from {} bytes)", message))) << err.Text().substr(0, 100);
  }
  EXPECT_LT(json::testing::HeapInUse() - before, int64_t{1} << 20) << "the errors hold on to the answer";
}

// An answer that is complete only once the call's deadline has passed is
// not decoded: the call fails with the deadline.
TEST(AnswerCapTest, AnAnswerArrivingAfterTheDeadlineIsNotDecoded) {
  auto peer = FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->On("GET", "/_api/version", Answer::JSON(200, R"({"version":"3"})"));
  auto meter = std::make_shared<httpclient::testing::EndContextOnAnswer>();
  auto endpoints = NewMaglevHashEndpoints({(*peer)->URL()}, RequestDBNameValueExtractor);
  ASSERT_TRUE(endpoints);
  auto conn = NewHttpConnection(
      {.Endpoint = *endpoints, .Transport = httpclient::testing::TransportEndingContexts(meter)});
  ASSERT_TRUE(conn);
  // In time, the answer is decoded.
  std::string version;
  ASSERT_TRUE(CallGet(Context::Background(), **conn, "_api/version", IntoRawJSON(version)));
  EXPECT_EQ(version, R"({"version":"3"})");
  version.clear();
  auto call = WithCancel(Context::Background());
  meter->Arm(call.cancel);
  auto late = CallGet(call.ctx, **conn, "_api/version", IntoRawJSON(version));
  call.cancel();
  ASSERT_FALSE(late);
  EXPECT_EQ(meter->answers_ended(), 1);
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded)) << late.error().Text();
  EXPECT_TRUE(version.empty());
}

TEST(AnswerCapTest, EndpointCredentialsNeverReachAnErrorText) {
  auto peer = FakePeer::Start();
  ASSERT_TRUE(peer);
  (*peer)->On("GET", "/_api/version", Answer::JSON(200, R"({"version":"3"})"));
  std::string host = (*peer)->URL().substr(std::string("http://").size());

  // The password still authenticates: it goes out as basic credentials.
  auto conn = Connect("http://root:s3cret@" + host);
  auto ok = CallGet(Context::Background(), *conn, "_api/version", Target{});
  ASSERT_TRUE(ok) << ok.error().Text();
  auto sent = (*peer)->RequestsTo("GET", "/_api/version");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Header("Authorization").value_or(""), "Basic cm9vdDpzM2NyZXQ=");

  // A refused connection, and an endpoint that does not parse.
  (*peer)->Stop();
  std::vector<Error> errors;
  auto refused = CallGet(Context::Background(), *conn, "_api/version", Target{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("root:xxxxx@"), std::string::npos) << refused.error().Text();
  errors.push_back(refused.error());
  auto endpoints = NewMaglevHashEndpoints({"http://root:s3cret@[::1"}, RequestDBNameValueExtractor);
  if (!endpoints) {
    errors.push_back(endpoints.error());
  } else {
    auto bad = *NewHttpConnection({.Endpoint = *endpoints});
    auto got = CallGet(Context::Background(), *bad, "_api/version", Target{});
    ASSERT_FALSE(got);
    errors.push_back(got.error());
  }
  for (const Error& err : errors) EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
}

TEST(AnswerCapTest, RedactURLMasksOnlyThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://root:pw@h:1/_api?x=a@b", "http://root:xxxxx@h:1/_api?x=a@b"},
      {"https://u:p:q@h", "https://u:xxxxx@h"},
      {"http://user@h/", "http://user@h/"},
      {"http://h/path@x", "http://h/path@x"},
      {"h:1", "h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpclient::RedactURL(c.in), c.out);
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::connection
