/*
 * Sends hand-built requests through a Router in memory, with no server or socket, and reads
 * status, headers and body back from the ResponseWriter. The fixture's handlers echo their own
 * pattern and the captured parameters, so a body shows both which route won and what it captured.
 * The fixture tests share one route table, and the expected "Allow" values follow from its
 * methods, so a route added there can change them. Pattern registration and CleanPath are tested
 * without the fixture.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace vivodareze::http {
namespace {

// A router over a few routes whose handlers answer "<pattern> <params>".
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "/_api/task/special" comes after "/_api/task/:id" on purpose: a router that took the first
    // match in registration order would fail the literal case.
    for (auto [method, pattern] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/_api/masters"},
             {"GET", "/_api/task"},
             {"GET", "/_api/task/:id"},
             {"PUT", "/_api/task/:id/completed"},
             {"DELETE", "/_api/task/:id"},
             {"PUT", "/_api/message-timeout"},
             {"GET", "/_api/message-timeout"},
             {"GET", "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum"},
             {"GET", "/_api/sync/database/:db/view/:view/checksum"},
             {"GET", "/_api/task/special"},
             {"GET", "/debug/pprof/*path"},
         }) {
      // The handler runs long after this loop iteration has ended, so it captures its own copy of
      // the pattern.
      std::string p = pattern;
      ASSERT_TRUE(router_.Handle(method, pattern, [p](ResponseWriter& w, Request&, const Params& params) {
        std::string out = p;
        // Parameters are appended in the order of all(), so the expected bodies also fix the
        // capture order, as in "db=_system col=c shardIndex=3".
        for (const auto& [k, v] : params.all()) out += " " + k + "=" + v;
        w.Write(out);
      }));
    }
  }

  // The path goes in already decoded, so it may hold a blank or a bare "%"; the query is passed
  // without its "?".
  ResponseWriter Serve(std::string method, std::string path, std::string query = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.raw_query = std::move(query);
    ResponseWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, MatchesLiteralsParametersAndCatchAll) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/_api/masters", "/_api/masters"},
      {"GET", "/_api/task/t1", "/_api/task/:id id=t1"},
      {"GET", "/_api/task/special", "/_api/task/special"},  // literal beats parameter
      {"PUT", "/_api/task/t 1/completed", "/_api/task/:id/completed id=t 1"},
      {"GET", "/_api/sync/database/_system/collection/c/shard/3/checksum",
       "/_api/sync/database/:db/collection/:col/shard/:shardIndex/checksum db=_system col=c shardIndex=3"},
      {"GET", "/debug/pprof/", "/debug/pprof/*path path=/"},
      {"GET", "/debug/pprof/cmdline", "/debug/pprof/*path path=/cmdline"},
      {"GET", "/debug/pprof/a/b", "/debug/pprof/*path path=/a/b"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.status(), 200) << c.path;
    EXPECT_EQ(w.body(), c.body) << c.path;
  }
}

// Literal segments of the location take the pattern's case, while parameters are escaped again: in
// "a?b%41#c d" the "%" becomes "%25", so "%41" goes out as "%2541" and decodes back to the same
// text.
TEST_F(RouterTest, RedirectsTrailingSlashAndCase) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/_api/masters/", "", 301, "/_api/masters"},
      {"GET", "/_api/masters/", "a=1", 301, "/_api/masters?a=1"},
      {"PUT", "/_API/Message-Timeout", "", 307, "/_api/message-timeout"},
      {"POST", "/_api/task/", "", 0, nullptr},  // no POST route: not a redirect
      {"GET", "/_API/TASK/AbC", "", 301, "/_api/task/AbC"},  // parameters keep their case
      {"GET", "/_api//masters", "", 301, "/_api/masters"},
      {"GET", "/x/../_api/./masters", "", 301, "/_api/masters"},
      {"GET", "/debug/pprof", "", 301, "/debug/pprof/"},
      {"DELETE", "/_api/task/t1/", "", 307, "/_api/task/t1"},
      // A decoded parameter goes back out escaped: "?", "%", "#" and blanks
      // cannot end the path or start an escape of their own.
      {"GET", "/_API/TASK/a?b%41#c d", "x=1", 301, "/_api/task/a%3Fb%2541%23c%20d?x=1"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path, c.query);
    // A row without a location only rules out both redirect codes; its status 0 is not compared,
    // and the null pointer must not reach the string comparison below.
    if (c.location == nullptr) {
      EXPECT_NE(w.status(), 301) << c.path;
      EXPECT_NE(w.status(), 307) << c.path;
      continue;
    }
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.headers().Get("Location"), c.location) << c.path;
  }
}

TEST_F(RouterTest, MethodNotAllowedAndOptions) {
  auto w = Serve("POST", "/_api/task");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Get("Allow"), "GET, OPTIONS");
  EXPECT_EQ(w.body(), "Method Not Allowed\n");
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");

  // PUT is absent because its only task route needs the further segment "/completed".
  w = Serve("POST", "/_api/task/t1");
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.headers().Get("Allow"), "DELETE, GET, OPTIONS");

  w = Serve("OPTIONS", "/_api/message-timeout");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.headers().Get("Allow"), "GET, OPTIONS, PUT");
  EXPECT_EQ(w.body(), "");

  // "*" names no path, so the answer joins the methods of the whole table with OPTIONS.
  w = Serve("OPTIONS", "*");
  EXPECT_EQ(w.headers().Get("Allow"), "DELETE, GET, OPTIONS, PUT");

  // OPTIONS of an unknown path is not found.
  w = Serve("OPTIONS", "/nothing");
  EXPECT_EQ(w.status(), 404);
}

// "/_api/task//completed" is not redirected either: cleaned, it is "/_api/task/completed", which
// has routes for GET and DELETE but none for PUT.
TEST_F(RouterTest, NotFoundIsPlainTextOrTheHandler) {
  auto w = Serve("GET", "/nothing/here");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");

  // An empty parameter segment matches nothing.
  EXPECT_EQ(Serve("PUT", "/_api/task//completed").status(), 404);

  router_.SetNotFound([](ResponseWriter& w, Request& r) {
    w.WriteHeader(404);
    w.Write("custom " + r.path);
  });
  EXPECT_EQ(Serve("GET", "/nothing").body(), "custom /nothing");
}

TEST(RouterRegistration, RejectsBadPatterns) {
  Router r;
  auto h = [](ResponseWriter&, Request&, const Params&) {};
  EXPECT_FALSE(r.Handle("GET", "nope", h));
  EXPECT_FALSE(r.Handle("GET", "/a/*rest/b", h));
  EXPECT_FALSE(r.Handle("GET", "/a/:", h));
  EXPECT_TRUE(r.Handle("GET", "/a/:id", h));
  // Depends on the line before: parameter names do not tell patterns apart, so ":other" collides
  // with ":id" for GET, while PUT below is still free.
  EXPECT_FALSE(r.Handle("GET", "/a/:other", h));  // same shape twice
  EXPECT_TRUE(r.Handle("PUT", "/a/:id", h));
}

// A final "." or ".." leaves a trailing slash, so "/a/b/.." drops "b" and gives "/a/"; ".." at the
// root has nothing to drop.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},           {"a/b", "/a/b"},     {"/a//b", "/a/b"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../a", "/a"},      {"/a/b/", "/a/b/"},  {"/a/b/..", "/a/"},    {"/a/.", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vivodareze::http
