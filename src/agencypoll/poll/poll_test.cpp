// The state loader's decisions per poll answer, over a scripted connection.
#include <deque>

#include <gtest/gtest.h>

#include "agencypoll/poll/apply_impl.h"
#include "agencypoll/poll/poll.h"

namespace vivodareze::agencypoll::poll {
namespace {

// A small typed state for the loader to fill: one map and one counter, so that the log cases can
// set a map entry and increment a number.
struct Tree {
  std::map<std::string, std::string> Masters;
  uint64_t Version = 0;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("masters", &Tree::Masters, record::kOmitEmpty),
                         record::MakeField("version", &Tree::Version, record::kOmitEmpty));
  }
};

// Answers the scripted answers in order and records the endpoints asked.
class Script : public agencykit::conn::Connection, public agencykit::cache::LeaderDiscovery {
 public:
  Result<agencykit::conn::Answer> Execute(const Context& ctx, std::string_view, std::string_view endpoint,
                                          std::optional<std::string>) override {
    asked.emplace_back(endpoint);
    // The tests pass a background context, which has no deadline, so a deadline seen here was
    // added by the loader.
    had_deadline = ctx.Deadline().has_value();
    // A poll beyond the script fails with an error instead of reading from an empty queue.
    if (answers.empty()) return Failure(New("no more answers"));
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::string TypeName() const override { return "*Script"; }
  // The script is its own discovery: it hands itself out as the connection, unless the test has
  // set an error.
  Result<agencykit::conn::ConnectionPtr> Discover(const Context&) override {
    if (discover_error) return Failure(discover_error);
    return agencykit::conn::ConnectionPtr(self.lock());
  }

  // Weak, because a shared pointer to itself would keep the script alive forever.
  std::weak_ptr<Script> self;
  std::deque<Result<agencykit::conn::Answer>> answers;
  std::vector<std::string> asked;
  bool had_deadline = false;
  Error discover_error;
};

// Scripts must be made here: without self, lock() would give Discover a null connection.
std::shared_ptr<Script> NewScript() {
  auto s = std::make_shared<Script>();
  s->self = s;
  return s;
}

agencykit::conn::Answer Body(std::string body, int status = 200) { return {std::move(body), status}; }

// The whole state at index 10. The member "x" has no field in Tree, so loading this also shows
// that unknown members do not fail the load.
const char* kWhole = R"({"result":{"commitIndex":10,"firstIndex":0,"readDB":{"masters":{"a":"ea"},"version":3,"x":1}}})";

// Every case loads kWhole first, then refreshes once more with its own answer, and checks either
// the resulting state or the error and the recovery from it.
TEST(StateLoader, PollDecisions) {
  struct Case {
    const char* name;
    std::vector<agencykit::conn::Answer> answers;  // after a first whole load at index 10
    const char* error;                              // the last refresh's error; empty: success
    uint64_t index;
    std::string masters;  // "a=ea,b=eb"
  };
  // An answer without firstIndex is accepted only if its commitIndex is the index already held: 10
  // passes as nothing new, 9 is an invalid index. In the log case entry 11 adds master b, entry 12
  // increments the version, and the state ends at commitIndex 12. Cases with an error leave index
  // and masters unchecked.
  const std::vector<Case> cases = {
      {"nothing new", {Body(R"({"result":{"commitIndex":10}})")}, "", 10, "a=ea"},
      {"log applied",
       {Body(R"({"result":{"commitIndex":12,"firstIndex":11,"log":[{"index":11,"query":{"/masters/b":"eb"}},)"
             R"({"index":12,"query":{"/version":{"op":"increment"}}}]}})")},
       "", 12, "a=ea,b=eb"},
      {"invalid index", {Body(R"({"result":{"commitIndex":9}})")}, "Invalid index", 0, ""},
      {"data missing", {Body(R"({"result":{"commitIndex":20,"firstIndex":0}})")}, "Data is missing", 0, ""},
      {"whole reload", {Body(R"({"result":{"commitIndex":30,"firstIndex":0,"readDB":{"masters":{"c":"ec"}}}})")}, "",
       30, "c=ec"},
      {"not 200", {Body(R"({"result":{}})", 503)}, "Unexpected response code 503", 0, ""},
      {"no result", {Body(R"({})")}, "response object is nil", 0, ""},
      {"not JSON", {Body("")}, "json Decode failed", 0, ""},
      {"a log entry that fails",
       {Body(R"({"result":{"commitIndex":11,"firstIndex":11,"log":[{"index":11,"query":{"/version":"x"}}]}})")},
       "ApplyItemSet failed", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = NewScript();
    script->answers.push_back(Body(kWhole));
    for (const auto& a : c.answers) script->answers.push_back(a);
    AgencyApplier<Tree> loader(std::chrono::seconds(7));
    ASSERT_TRUE(loader.Refresh(Context::Background(), *script).has_value());
    EXPECT_EQ(script->asked.front(), "/_api/agency/poll") << "the first poll asks for the whole state";
    EXPECT_TRUE(script->had_deadline);
    auto r = loader.Refresh(Context::Background(), *script);
    // The first load ended at index 10, so the log is asked for from 10 + 1.
    EXPECT_EQ(script->asked.back(), "/_api/agency/poll?index=11");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      auto state = loader.State();
      ASSERT_TRUE(state.valid);
      EXPECT_EQ(state.index, c.index);
      std::string masters;
      // The map iterates in key order, so the joined text is the same on each run.
      for (const auto& [k, v] : state.tree->Masters) masters += (masters.empty() ? "" : ",") + k + "=" + v;
      EXPECT_EQ(masters, c.masters);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    // Faults of the answer itself come wrapped by the poll step, while faults found when using it
    // carry their own text. This tells at which stage the refresh stopped.
    EXPECT_TRUE(r.error().Text().starts_with("GetAgencyPoll failed") ||
                r.error().Text() == "Data is missing" || r.error().Text() == "Invalid index" || r.error().Text().starts_with("ApplyItemSet failed"))
        << r.error().Text();
    // A failed refresh must not leave a usable state, since part of a log may already be in the
    // tree.
    EXPECT_FALSE(loader.Valid());
    EXPECT_FALSE(loader.State().valid);
    // The next poll asks for the whole state again.
    script->answers.push_back(Body(kWhole));
    ASSERT_TRUE(loader.Refresh(Context::Background(), *script).has_value());
    EXPECT_EQ(script->asked.back(), "/_api/agency/poll");
    EXPECT_TRUE(loader.Valid());
  }
}

// Covers the two ways to lose the state without a bad answer: no connection to poll, and an
// explicit Invalidate.
TEST(StateLoader, InvalidateAndDiscoverFailures) {
  auto script = NewScript();
  AgencyApplier<Tree> loader;
  script->discover_error = New("no agents");
  auto r = loader.Refresh(Context::Background(), *script);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Discover failed: no agents");
  // An empty Error tests as false, so Discover works again.
  script->discover_error = Error();
  script->answers.push_back(Body(kWhole));
  ASSERT_TRUE(loader.Refresh(Context::Background(), *script).has_value());
  // Invalidate keeps the old index inside the loader, but the next poll must ignore it and ask for
  // the whole state, as checked at the end.
  loader.Invalidate();
  EXPECT_FALSE(loader.State().valid);
  script->answers.push_back(Body(kWhole));
  ASSERT_TRUE(loader.Refresh(Context::Background(), *script).has_value());
  EXPECT_EQ(script->asked.back(), "/_api/agency/poll");
}

// The timeout is tested here because the loader passes 0 for it. The "f" format prints six
// decimals, so 1.5 becomes 1.500000.
TEST(PollEndpoint, Query) {
  EXPECT_EQ(PollEndpoint(0, 0), "/_api/agency/poll");
  EXPECT_EQ(PollEndpoint(5, 0), "/_api/agency/poll?index=5");
  EXPECT_EQ(PollEndpoint(5, 1.5), "/_api/agency/poll?index=5&timeout=1.500000");
  EXPECT_EQ(PollEndpoint(0, 2), "/_api/agency/poll?timeout=2.000000");
}

}  // namespace
}  // namespace vivodareze::agencypoll::poll
