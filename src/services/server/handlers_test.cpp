/*
 * Checks the helpers that turn a handler's outcome into an HTTP answer and a request body into a
 * record. They are called directly on a writer or a request, with no router or server, and the
 * answers are compared byte for byte. Success goes through sendJSON; an error goes through
 * handleError, which picks the status and the text. A body that parseBody refuses becomes such an
 * error, and errorStatus shows the 400 it leads to.
 */
#include "services/server/handlers.h"

#include <gtest/gtest.h>

#include "client/status_error.h"
#include "client/sync_records.h"

namespace vivodareze::services::server {
namespace {

TEST(SendJSON, WritesExactBytes) {
  http::ResponseWriter none;
  none.header().Set("Content-Type", "text/plain");
  ASSERT_TRUE(sendJSON(none, 200));
  EXPECT_EQ(none.body(), "{}");  // no value at all: no newline
  // The header was set to text/plain before the call, so a single value proves that sendJSON
  // replaces it and doesn't add a second one.
  EXPECT_EQ(none.headers().Values("Content-Type"), std::vector<std::string>{"application/json"});

  http::ResponseWriter empty;
  ASSERT_TRUE(sendJSON(empty, 200, client::ErrorResponse{}));
  EXPECT_EQ(empty.body(), "{\"error\":\"\"}\n");

  http::ResponseWriter escaped;
  ASSERT_TRUE(sendJSON(escaped, 201, client::VersionInfo{"<1.0>", "a&b"}));
  EXPECT_EQ(escaped.status(), 201);
  EXPECT_EQ(escaped.body(), "{\"version\":\"\\u003c1.0\\u003e\",\"build\":\"a\\u0026b\"}\n");
}

TEST(WriteError, EmptyMessageIsUnknownError) {
  http::ResponseWriter w;
  writeError(w, 500, "");
  EXPECT_EQ(w.status(), 500);
  // Unlike a record sent by sendJSON, an error body ends without a newline.
  EXPECT_EQ(w.body(), "{\"error\":\"Unknown error\"}");
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
}

TEST(HandleError, MapsCausesToStatuses) {
  auto cancelled_ctx = WithCancel(Context::Background());
  // The context must be cancelled before the table is built, because Err() is read there to make
  // the error.
  cancelled_ctx.cancel();
  struct Case {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {client::NotFoundError, 404, R"({"error":"not found"})"},
      {Wrap(client::BadRequestError, "database name missing"), 400,
       R"({"error":"database name missing: bad request"})"},
      {WithMessage(WithMessage(client::NewStatusError(412, "no synchronization is configured"), "inner"), "outer"),
       412, R"({"error":"outer: inner: no synchronization is configured"})"},
      {WithStack(client::ServiceUnavailableError), 503, R"({"error":"service unavailable"})"},
      {client::NewStatusError(418), 418, R"({"error":"Status 418"})"},
      {WithMessage(ErrDeadlineExceeded, "Fetch"), 408, R"({"error":"Fetch: context deadline exceeded"})"},
      {WithMessage(cancelled_ctx.ctx.Err(), "Fetch"), 500,
       R"({"error":"context canceled: Fetch: context canceled"})"},
      // A cancellation inside a transport wrapper counts as well.
      {MakeError<URLError>("Get", "http://x", ErrCanceled), 500,
       R"({"error":"context canceled: Get \"http://x\": context canceled"})"},
      {New("a <b> & c"), 500, R"({"error":"a \u003cb\u003e \u0026 c"})"},
  };
  // The status comes from the cause inside the wrappers, while the body keeps the whole message: a
  // 412 wrapped twice is still a 412. Errors without a known cause give 500.
  for (const auto& c : cases) {
    http::ResponseWriter w;
    handleError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.Text();
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST(ParseBody, MalformedBodiesAreBadRequests) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {{"", false}, {"{", false}, {"[1]", false}, {R"({"version": 5})", false},
               {"null", true}, {R"({"unknown": 1})", true}, {R"({"version": "1.2"})", true}};
  for (const auto& c : cases) {
    http::Request r;
    r.body = c.body;
    client::VersionInfo v{"keep", ""};
    auto parsed = parseBody(r, v);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.body;
    // An accepted body has no error to look at. Unknown keys are accepted, but a value of the
    // wrong type, such as the number 5 for a string, is not.
    if (parsed) continue;
    auto [status, text] = errorStatus(parsed.error());
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(text.starts_with("Cannot parse request body: ")) << text;
    EXPECT_TRUE(text.ends_with(": bad request")) << text;
  }
  http::Request nul;
  nul.body = "null";
  client::VersionInfo v{"keep", ""};
  ASSERT_TRUE(parseBody(nul, v));
  EXPECT_EQ(v.Version, "keep");  // null leaves the record as it was
}

}  // namespace
}  // namespace vivodareze::services::server
