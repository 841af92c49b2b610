/*
 * Checks how status errors print, how the predicates see through wrapping, and how HTTP answers
 * become errors. The table-driven tests stream the status code into each expectation, so a failure
 * names its row.
 */
#include "client/status_error.h"

#include <gtest/gtest.h>

#include "platform/json/peer_text.h"

#include "pkg/retry/retry.h"

namespace vivodareze::client {
namespace {

// Looks for the wrapper that retry::Permanent adds. StatusError::Permanent() is a separate answer,
// derived from the code alone.
bool IsPermanent(const Error& err) { return As<retry::PermanentError>(err) != nullptr; }

TEST(StatusErrorTest, Texts) {
  EXPECT_EQ(NewStatusError(418).Text(), "Status 418");
  EXPECT_EQ(NewStatusError(404, "gone").Text(), "gone");
  Error wrapped = WithMessage(BadRequestError, "source missing");
  EXPECT_EQ(wrapped.Text(), "source missing: bad request");
}

TEST(StatusErrorTest, Predicates) {
  // Two layers of context lie over the status error; its stored message is still "bad request".
  const Error bad_request = Wrap(WithMessage(BadRequestError, "source missing"), "outer");
  EXPECT_EQ(IsStatusError(bad_request), std::make_pair(400, true));
  EXPECT_TRUE(IsStatusErrorWithCode(bad_request, 400));
  EXPECT_TRUE(IsStatusErrorWithCode(bad_request, 400, {"bad request"}));
  EXPECT_TRUE(IsStatusErrorWithCode(bad_request, 400, {"bad request", "ignored"}));
  // "source missing" belongs to a wrapper, so it does not match the innermost message.
  EXPECT_FALSE(IsStatusErrorWithCode(bad_request, 400, {"source missing"}));
  EXPECT_FALSE(IsStatusErrorWithCode(bad_request, 404));
  // The stored message is compared, not the "Status %d" text.
  EXPECT_FALSE(IsStatusErrorWithCode(NewStatusError(409), 409, {"Status 409"}));
  EXPECT_TRUE(IsStatusErrorWithCode(NewStatusError(409), 409, {""}));

  EXPECT_TRUE(IsServiceUnavailable(WithMessage(WithMessage(ServiceUnavailableError, "a"), "b")));
  EXPECT_FALSE(IsServiceUnavailable(InternalServerError));
  EXPECT_TRUE(IsUnauthorized(WithStack(UnauthorizedError)));
  EXPECT_EQ(IsStatusError(New("plain")), std::make_pair(0, false));
  // A null error gives the same pair as a plain one.
  EXPECT_EQ(IsStatusError(Error()), std::make_pair(0, false));
  // Only the innermost cause counts: a status error wrapping another error is not one.
  EXPECT_EQ(IsRedirectTo(NotFoundError), std::make_pair(std::string(), false));
  const Error redirect = WithMessage(MakeError<RedirectToError>("https://leader:8629"), "forward");
  EXPECT_EQ(IsRedirectTo(redirect), std::make_pair(std::string("https://leader:8629"), true));
}

TEST(StatusErrorTest, PermanenceTable) {
  struct Case {
    int code;
    bool permanent;
  };
  // 400 and 499 are the ends of the permanent range, 408 is the exception inside it, and 199 and
  // 500 lie outside.
  const Case cases[] = {{100, false}, {199, false}, {302, false}, {400, true}, {401, true}, {404, true},
                        {408, false}, {412, true},  {499, true},  {500, false}, {503, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusError::IsPermanentStatus(c.code), c.permanent) << c.code;
    EXPECT_EQ(StatusError(c.code).Permanent(), c.permanent) << c.code;
  }
}

TEST(StatusErrorTest, ParseResponseError) {
  struct Case {
    std::string body;
    int code;
    std::string text;
    bool permanent;
  };
  // An empty body, text that is not JSON, an array, and an object without "error" all fall back to
  // the status text. The 302 and 503 rows keep the peer's text but are not permanent.
  const Case cases[] = {
      {R"({"error":"shard's status failed"})", 404, "shard's status failed", true},
      {"", 409, "Status 409", true},
      {"not json", 400, "Status 400", true},
      {R"(["error"])", 422, "Status 422", true},
      {R"({"other":1})", 412, "Status 412", true},
      {R"({"error":"moved"})", 302, "moved", false},
      {R"({"error":"down"})", 503, "down", false},
  };
  for (const Case& c : cases) {
    Error err = ParseResponseError(c.body, c.code);
    EXPECT_EQ(err.Text(), c.text) << c.code;
    EXPECT_EQ(IsPermanent(err), c.permanent) << c.code;
    // Holds for the permanent rows as well, so the retry wrapper must not hide the status error
    // from the predicates.
    EXPECT_TRUE(IsStatusErrorWithCode(err, c.code)) << c.code;
  }
  EXPECT_TRUE(IsStatusErrorWithCode(ParseResponseError(R"({"error":"shard's status failed"})", 404), 404,
                                    {"shard's status failed"}));
  // A master's (or a proxy's) error text is cut before it becomes an error.
  const std::string huge(size_t{8} << 20, 'x');
  Error cut = ParseResponseError("{\"error\":\"" + huge + "\"}", 500);
  EXPECT_LE(cut.Text().size(), json::kPeerTextBytes);
  // The notice gives the length of the error text before the cut, 8 << 20 = 8388608, without the
  // JSON around it, and itself fits within the limit checked above.
  EXPECT_TRUE(cut.Text().ends_with("... (cut from 8388608 bytes)"));
  EXPECT_TRUE(IsStatusErrorWithCode(cut, 500));
}

TEST(StatusErrorTest, ErrorResponseJSON) {
  EXPECT_EQ(*MarshalJSON(ErrorResponse{"a <b>"}), R"({"error":"a \u003cb\u003e"})");
}

}  // namespace
}  // namespace vivodareze::client
