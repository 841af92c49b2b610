/*
 * Checks Executor against a connection that returns a canned answer, with no network. Each case
 * picks an answer or an error, runs ExecuteGet and looks at the status, the output flag, the error
 * text or the request that the connection recorded.
 */
#include <gtest/gtest.h>

#include "agencykit/conn/connection.h"

namespace vivodareze::agencykit::conn {
namespace {

// Answers one fixed answer and remembers the request.
class FixedConnection : public Connection {
 public:
  explicit FixedConnection(Result<Answer> answer) : answer_(std::move(answer)) {}
  Result<Answer> Execute(const Context&, std::string_view method, std::string_view endpoint,
                         std::optional<std::string> body) override {
    method_ = std::string(method);
    endpoint_ = std::string(endpoint);
    body_ = std::move(body);
    return answer_;
  }
  std::string TypeName() const override { return "*FixedConnection"; }

  Result<Answer> answer_;
  std::string method_, endpoint_;
  std::optional<std::string> body_;
};

// Having a ReadJSON of its own makes DecodeInto call it instead of the JSON library, so the test
// decides which bodies decode: "{}" does, anything else fails.
struct Text {
  std::string text;
  Result<void> ReadJSON(std::string_view in) {
    text = std::string(in);
    if (in != "{}") return Failure(New("not the empty object"));
    return Ok();
  }
};

TEST(Executor, AnswersDecodingAndFailures) {
  auto ok = std::make_shared<FixedConnection>(Answer{std::string("{}"), 201});
  Executor<void, Text> ex(ok);
  Text out;
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  Context ctx = WithValue(Context::Background(), kReadBytesCounter, counter);
  auto r = ex.ExecuteGet(ctx, "/_api/x?y=1", out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->has_output);
  EXPECT_EQ(ok->method_, "GET");
  EXPECT_EQ(ok->endpoint_, "/_api/x?y=1");
  EXPECT_FALSE(ok->body_.has_value()) << "no input, no body";
  // The body "{}" is two bytes long.
  EXPECT_EQ(counter->load(), 2u);

  // A missing body is no error: the status is passed on, nothing is decoded and out stays as it
  // was.
  auto no_body = std::make_shared<FixedConnection>(Answer{std::nullopt, 204});
  auto nb = Executor<void, Text>(no_body).ExecuteGet(Context::Background(), "/", out);
  ASSERT_TRUE(nb.has_value());
  EXPECT_FALSE(nb->has_output);
  EXPECT_EQ(nb->status, 204);

  // An empty string is still a body, unlike nullopt above, so it reaches the decoder and fails
  // there just as "[1]" does.
  for (std::string body : {"", "[1]"}) {
    auto bad = std::make_shared<FixedConnection>(Answer{body, 200});
    auto b = Executor<void, Text>(bad).ExecuteGet(Context::Background(), "/", out);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Text().starts_with("json Decode failed: ")) << b.error().Text();
  }

  // The connection's TypeName appears in the error, which tells which kind of connection failed.
  auto failing = std::make_shared<FixedConnection>(Failure(New("refused")));
  auto f = Executor<void, Text>(failing).ExecuteGet(Context::Background(), "/", out);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "Execute *FixedConnection failed: refused");
}

}  // namespace
}  // namespace vivodareze::agencykit::conn
