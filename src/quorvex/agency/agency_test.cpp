/*
 * Runs the agency client against a scripted connection and checks the exact JSON it sends and what
 * it makes of the answers. The script builds the same request and response classes that an HTTP
 * connection would use, so encoding and decoding really run while nothing touches a network. The
 * tests that send requests make their own connections, so no recorded call leaks from one test
 * into another.
 */
#include "quorvex/agency/agency.h"

#include <gtest/gtest.h>

#include <deque>

#include "quorvex/codec.h"
#include "quorvex/errors.h"
#include "quorvex/http/body_builder.h"
#include "quorvex/http/request.h"
#include "quorvex/http/response.h"

namespace vivodareze::quorvex::agency {
namespace {

// A connection that records request bodies and answers from a script.
class ScriptedConnection : public Connection {
 public:
  // Used from the front, one per call. When none is left, Do answers 200 with results [5], which
  // the client takes as a successful write.
  std::deque<std::pair<int, std::string>> answers;
  std::vector<std::pair<std::string, std::string>> sent;  // path, body

  Result<ResponsePtr> Do(const Context&, Request& req) override {
    // The cast holds because NewRequest below makes nothing but HTTPRequest objects; a request of
    // another class must not be passed in.
    auto& r = static_cast<http::HTTPRequest&>(req);
    auto body = r.body_builder().GetBody();
    // A body that cannot be built is recorded as empty text and so shows up when sent is compared.
    sent.emplace_back(r.Path(), body ? *body : "");
    // The front answer is copied here, so removing it from the queue on the next line does not
    // touch status or text.
    auto [status, text] = answers.empty() ? std::pair<int, std::string>{200, R"({"results":[5]})"} : answers.front();
    if (!answers.empty()) answers.pop_front();
    httpclient::Response resp;
    resp.status = status;
    resp.body = text;
    return ResponsePtr(std::make_shared<http::JSONResponse>(std::move(resp)));
  }
  std::vector<std::string> Endpoints() const override { return {}; }
  Result<std::shared_ptr<Request>> NewRequest(std::string_view method, std::string_view path) override {
    return std::shared_ptr<Request>(
        std::make_shared<http::HTTPRequest>(std::string(method), std::string(path), http::NewJSONBodyBuilder(), false));
  }
  ProtocolSet Protocols() const override { return {}; }
  // The client calls only NewRequest and Do on its connection. This stub fails so that a stray
  // call would be noticed.
  Result<ConnectionPtr> SetAuthentication(AuthenticationPtr) override { return Failure(New("unused")); }
  Result<void> Unmarshal(const RawObject&, const Target&) const override { return Ok(); }
  Result<void> UpdateEndpoints(std::vector<std::string>) override { return Ok(); }
};

// BodyOf encodes the string as JSON, so Text("x") appears on the wire with its quotes.
Body Text(std::string s) { return BodyOf(std::move(s)); }

// The calls run in the order of the want list, and the recorded pairs are compared in one go at
// the end. A call added here needs its entry at the same position there.
TEST(AgencyTest, WireBodiesOfTheSingleKeyCalls) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto agency = NewAgency(conn);
  Context ctx = Context::Background();
  ASSERT_TRUE(agency->WriteKey(ctx, {"a", "b"}, BodyOf(5), seconds(30)).has_value());
  ASSERT_TRUE(agency->WriteKeyIfEmpty(ctx, {"a"}, Text("x"), Duration(0)).has_value());
  ASSERT_TRUE(agency->RemoveKeyIfEqualTo(ctx, {"a"}, Text("x")).has_value());
  ASSERT_TRUE(agency->RegisterChangeCallback(ctx, {"a"}, "http://cb/u").has_value());
  Transaction t("c", {});
  // An erase carries its argument as "val", where a push uses "new". The transaction's client id
  // "c" becomes the third element.
  t.AddKey(NewKeyArrayErase({"q"}, Text("t")));
  ASSERT_TRUE(agency->WriteTransaction(ctx, t).has_value());
  // The value false still counts as a value, so "new" must be sent. The ttl of 1900 ms is cut to
  // 1.
  ASSERT_TRUE(agency->WriteKey(ctx, {"f"}, BodyOf(false), milliseconds(1900)).has_value());
  ASSERT_TRUE(agency->WriteKey(ctx, {"g"}, Text("<&>"), milliseconds(999)).has_value());
  ASSERT_TRUE(agency->UnregisterChangeCallback(ctx, {"a"}, "u").has_value());
  Transaction transient("", {.Transient = true});
  // This set never reaches the wire, because the delete of the same key two lines on replaces it.
  // The push to p is added between them but is written first, since keys are sorted.
  transient.AddKey(NewKeySet({"s"}, std::nullopt, Duration(0)));
  transient.AddKey(NewKeyArrayPush({"p"}, BodyOf(std::vector<int>{1})));
  transient.AddKey(NewKeyDelete({"s"}));
  ASSERT_TRUE(agency->WriteTransaction(ctx, transient).has_value());
  // Without a value the set carries no "new" member.
  ASSERT_TRUE(agency->WriteKey(ctx, {"n"}, Body(), Duration(0)).has_value());
  ASSERT_TRUE(agency->WriteKeyIfEmpty(ctx, {"n"}, Body(), Duration(0)).has_value());
  ASSERT_TRUE(agency->WriteKeyIfEqualTo(ctx, {"n"}, Body(), Text("x"), Duration(0)).has_value());

  std::vector<std::pair<std::string, std::string>> want{
      {"_api/agency/write", R"([[{"/a/b":{"op":"set","new":5,"ttl":30}},{}]])"},
      {"_api/agency/write", R"([[{"/a":{"op":"set","new":"x"}},{"/a":{"oldEmpty":true}}]])"},
      {"_api/agency/write", R"([[{"/a":{"op":"delete"}},{"/a":{"old":"x"}}]])"},
      {"_api/agency/write", R"([[{"/a":{"op":"observe","url":"http://cb/u"}},{}]])"},
      {"_api/agency/write", R"([[{"/q":{"op":"erase","val":"t"}},{},"c"]])"},
      {"_api/agency/write", R"([[{"/f":{"op":"set","new":false,"ttl":1}},{}]])"},
      {"_api/agency/write", R"([[{"/g":{"op":"set","new":"\u003c\u0026\u003e"}},{}]])"},
      {"_api/agency/write", R"([[{"/a":{"op":"unobserve","url":"u"}},{}]])"},
      {"_api/agency/transient", R"([[{"/p":{"op":"push","new":[1]},"/s":{"op":"delete"}},{}]])"},
      {"_api/agency/write", R"([[{"/n":{"op":"set"}},{}]])"},
      {"_api/agency/write", R"([[{"/n":{"op":"set"}},{"/n":{"oldEmpty":true}}]])"},
      {"_api/agency/write", R"([[{"/n":{"op":"set"}},{"/n":{"old":"x"}}]])"},
  };
  EXPECT_EQ(conn->sent, want);
}

TEST(AgencyTest, WriteConditions) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto agency = NewAgency(conn);
  WriteCondition cond;
  // Two conditions name the key a, and the later one wins: a is sent with "old" alone, while b
  // keeps its own condition.
  cond.IfEmpty({"a"}).IfEqualTo({"a"}, Text("old")).IfIsArray({"b"});
  ASSERT_TRUE(agency->RemoveKey(Context::Background(), {"a"}, {cond}).has_value());
  EXPECT_EQ(conn->sent.back().second,
            R"([[{"/a":{"op":"delete"}},{"/a":{"old":"old"},"/b":{"isArray":true}}]])");

  // The refusal comes before a request is made, so sent still holds just the entry of the
  // RemoveKey call.
  auto two = agency->WriteKey(Context::Background(), {"a"}, BodyOf(1), Duration(0), {cond, cond});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().Text(), "too many conditions");
  EXPECT_EQ(conn->sent.size(), 1u);

  Transaction t;
  ASSERT_TRUE(t.AddCondition({"x", "y"}, NewConditionOldEmpty(true)).has_value());
  // A Transaction refuses a second condition on the same key and keeps the first, whereas the
  // WriteCondition above let the later one replace it.
  auto again = t.AddCondition({"x", "y"}, NewConditionIfEqual(BodyOf(1)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "too many conditions");
  EXPECT_EQ(t.conditions().at("/x/y")->GetName(), "oldEmpty");
}

// A failed precondition must look the same to callers whether the agency answers 200 with result 0
// or status 412. Other bad answers must not pass for one.
TEST(AgencyTest, WriteResults) {
  struct Case {
    int status;
    std::string body;
    const char* error;  // null: success
    bool precondition;
  } cases[] = {
      {200, R"({"results":[17]})", nullptr, false},
      {200, R"({"results":[0]})", "SorvelError: Code 412, ErrorNum 0", true},
      {200, R"({"results":[]})", "expected results of 1 long, got 0", false},
      {200, R"({"results":[1,2]})", "expected results of 1 long, got 2", false},
      {412, R"({"error":true,"code":412,"errorNum":0})", "SorvelError: Code 412, ErrorNum 0", true},
      {500, "{}", "Unexpected status code 500", false},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConnection>();
    conn->answers.push_back({c.status, c.body});
    auto r = NewAgency(conn)->WriteKey(Context::Background(), {"k"}, BodyOf(1), Duration(0));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    // The whole text is compared although the client wraps its errors, so wrapping must leave the
    // message unchanged.
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(IsPreconditionFailed(r.error()), c.precondition) << c.body;
  }
}

// Besides the success, the cases cover a missing member, a path that runs into a number and an
// answer with too many elements.
TEST(AgencyTest, ReadKey) {
  struct Case {
    Key key;
    std::string answer;
    const char* error;  // null: success
    bool not_found;
    // The path the error must carry. It is shorter than key when an earlier element is absent: for
    // a, b and the answer [{}] it is just a.
    Key missing;
  } cases[] = {
      {{"a", "b"}, R"([{"a":{"b":{"c":[1,2]}}}])", nullptr, false, {}},
      {{"a", "b"}, R"([{"a":{}}])", "Key 'a/b' not found", true, {"a", "b"}},
      {{"a", "b"}, R"([{}])", "Key 'a' not found", true, {"a"}},
      {{"a", "b", "c"}, R"([{"a":{"b":5}}])", "Data is not an object at key [a b c]", false, {}},
      {{"a", "b"}, R"([{"a":5}])", "Data is not an object at key [a b]", false, {}},
      {{"a"}, R"([{"a":1},{"a":2}])", "Expected 1 element, got 2", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto conn = std::make_shared<ScriptedConnection>();
    conn->answers.push_back({200, c.answer});
    // The type fits the successful case, {"c":[1,2]}. The failing cases end before anything is
    // decoded into it.
    std::map<std::string, std::vector<int>> value;
    auto r = NewAgency(conn)->ReadKey(Context::Background(), c.key, TargetOf(&value));
    // Checked for failing cases too, since the request is the same whatever the answer turns out
    // to be.
    EXPECT_EQ(conn->sent[0].first, "_api/agency/read");
    EXPECT_EQ(conn->sent[0].second, "[[\"" + CreateFullKey(c.key) + "\"]]");
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(value["c"], (std::vector<int>{1, 2}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(IsKeyNotFound(r.error()), c.not_found);
    if (c.not_found) {
      EXPECT_EQ(As<KeyNotFoundError>(r.error())->key, c.missing);
    }
  }

  // The empty path reads "/" and decodes the whole element.
  auto conn = std::make_shared<ScriptedConnection>();
  conn->answers.push_back({200, R"([{"plan":{"x":1}}])"});
  // RawJSON keeps a member's text as it was sent, so the subtree can be compared without a type
  // for it.
  std::map<std::string, record::RawJSON> root;
  ASSERT_TRUE(NewAgency(conn)->ReadKey(Context::Background(), {}, TargetOf(&root)).has_value());
  EXPECT_EQ(conn->sent[0].second, R"([["/"]])");
  EXPECT_EQ(root["plan"].text, R"({"x":1})");
}

TEST(AgencyTest, KeysAndOperations) {
  Key base{"a", "b"};
  // With spare capacity, sub-keys that shared the base's storage would overwrite each other's last
  // element. Here c and d must both survive, and base must keep its two elements.
  base.reserve(10);
  Key sub = base.CreateSubKey({"c"});
  Key other = base.CreateSubKey({"d"});
  EXPECT_EQ(CreateFullKey(sub), "/a/b/c");
  EXPECT_EQ(CreateFullKey(other), "/a/b/d");
  EXPECT_EQ(base.size(), 2u);
  EXPECT_EQ(CreateFullKey({}), "/");
  EXPECT_EQ(NewKeyObserve({"k"}, "u", false)->GetOperation(), "unobserve");
  // WriteUpdate relies on this missing value to leave "new" out of a delete.
  EXPECT_FALSE(NewKeyDelete({"k"})->GetNew().has_value());
  EXPECT_EQ(NewKeySet({"k"}, BodyOf(1), seconds(3))->GetTTL(), seconds(3));
}

}  // namespace
}  // namespace vivodareze::quorvex::agency
