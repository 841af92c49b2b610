/*
 * Drives one agency through its public calls and compares statuses, commit indexes and whole JSON
 * bodies, so key order and number text count too. Time runs on two separate clocks: a stepped
 * offset decides when keys expire, and a manual clock decides when a waiting poll gives up.
 * GoogleTest builds a new fixture for each test, so commit indexes start from 0 every time. Inside
 * a test the writes build on one another, and many expected indexes and values depend on their
 * order.
 */
#include "cluster-emulator/agency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/json/value.h"

namespace vivodareze::emulator {
namespace {

// Holds the agency under test with the two time sources it reads; both are declared before it, so
// they exist before it is built and outlive it.
class AgencyTest : public ::testing::Test {
 protected:
  Time Now() { return Time(std::chrono::seconds(1'700'000'000)) + Duration(offset_.load()); }
  // Moves the time and then asks for expiry by hand, because no ticker runs in these tests.
  void Step(Duration d) {
    offset_ += d.count();
    agency_.ExpireDue();
  }
  std::string ReadKey(std::string_view key) {
    auto a = agency_.Read("[[\"" + std::string(key) + "\"]]");
    EXPECT_EQ(a.status, 200);
    return a.body;
  }

  // Nanoseconds or whatever tick Duration counts, added to the fixed start in Now().
  std::atomic<int64_t> offset_{0};
  // The poll's waits follow this clock: a poll ahead of the log ends when
  // the test advances it.
  ManualClock clock_;
  // The small numbers are part of the expectations: five kept entries put the cut at index 4 after
  // eight writes, and 50 ms is the wait of a poll that names no timeout.
  Agency agency_{AgencyOptions{.log_keep = 5, .poll_wait = std::chrono::milliseconds(50), .clock = &clock_},
                 [this] { return Now(); }};
};

// The set of /x precedes the failing delete in the same transaction, so the last read proves that
// neither was applied.
TEST_F(AgencyTest, FailedPreconditionChangesNothingAndAnswers412) {
  ASSERT_EQ(agency_.Write(R"([[{"/a/b":{"op":"set","new":1}}]])", false).status, 200);
  uint64_t before = agency_.commit_index();
  // The first operation alone would succeed; the precondition on /a/b fails.
  auto a = agency_.Write(R"([[{"/x":{"op":"set","new":2},"/a/b":{"op":"delete"}},{"/a/b":{"old":2}}]])", false);
  EXPECT_EQ(a.status, 412);
  EXPECT_EQ(a.body, R"({"results":[0]})");
  EXPECT_EQ(agency_.commit_index(), before);
  EXPECT_EQ(ReadKey("/"), R"([{"a":{"b":1}}])");
}

// Each case sends an increment of /r, a key no precondition mentions, so the cases that hold do
// not influence later ones. A key that is absent counts as empty and as not an array.
TEST_F(AgencyTest, PreconditionsTable) {
  ASSERT_EQ(agency_.Write(R"([[{"/v":{"op":"set","new":{"n":1.0,"s":"t"}},"/l":[1,2]}]])", false).status, 200);
  struct Case {
    const char* precondition;
    bool holds;
  } cases[] = {
      {R"({"/v":{"old":{"s":"t","n":1}}})", true},  // member order and number form do not count
      {R"({"/v":{"old":{"s":"t"}}})", false},
      {R"({"/v":{"s":"t","n":1}})", true},  // a bare value asks for equality
      {R"({"/w":{"oldEmpty":true}})", true},
      {R"({"/v":{"oldEmpty":true}})", false},
      {R"({"/v":{"oldEmpty":false}})", true},
      {R"({"/l":{"isArray":true}})", true},
      {R"({"/v":{"isArray":true}})", false},
      {R"({"/w":{"isArray":false}})", true},
      {R"({"/v/n":{"old":1},"/w":{"oldEmpty":true}})", true},
      {R"({"/v/n":{"old":1},"/w":{"oldEmpty":false}})", false},
  };
  for (const auto& c : cases) {
    // The pieces join to one transaction, for example
    // [[{"/r":{"op":"increment"}},{"/w":{"oldEmpty":true}}]].
    auto a = agency_.Write(std::string(R"([[{"/r":{"op":"increment"}},)") + c.precondition + "]]", false);
    EXPECT_EQ(a.status, c.holds ? 200 : 412) << c.precondition;
  }
}

// The rows run in order on one agency and each starts from what the previous one left, so they
// cannot be reordered. /k goes [1], [1,2], [3,2], [2], [2,5], [2], []; /n goes 1, then 1+5=6, then
// 6-2=4, and observe leaves it at 4.
TEST_F(AgencyTest, OperationsTable) {
  struct Case {
    const char* write;
    const char* key;
    const char* want;
  } cases[] = {
      {R"({"/k":{"op":"set","new":"x"}})", "/k", R"([{"k":"x"}])"},
      {R"({"/k":{"op":"delete"}})", "/k", R"([{}])"},
      {R"({"/k":{"op":"push","new":1}})", "/k", R"([{"k":[1]}])"},
      {R"({"/k":{"op":"push","new":2}})", "/k", R"([{"k":[1,2]}])"},
      {R"({"/k":{"op":"replace","val":1,"new":3}})", "/k", R"([{"k":[3,2]}])"},
      {R"({"/k":{"op":"erase","pos":0}})", "/k", R"([{"k":[2]}])"},
      {R"({"/k":{"op":"push","new":5}})", "/k", R"([{"k":[2,5]}])"},
      {R"({"/k":{"op":"erase","val":5}})", "/k", R"([{"k":[2]}])"},
      {R"({"/k":{"op":"pop"}})", "/k", R"([{"k":[]}])"},
      {R"({"/n":{"op":"increment"}})", "/n", R"([{"n":1}])"},
      {R"({"/n":{"op":"increment","step":5}})", "/n", R"([{"n":6}])"},
      {R"({"/n":{"op":"decrement","new":2}})", "/n", R"([{"n":4}])"},
      {R"({"/n":{"op":"observe","url":"http://cb"}})", "/n", R"([{"n":4}])"},
      {R"({"/o/p":{"q":1}})", "/o", R"([{"o":{"p":{"q":1}}}])"},  // a bare value is a set
      {R"({"/o/p/q/r":7})", "/o/p/q", R"([{"o":{"p":{"q":{"r":7}}}}])"},  // a scalar on the way is replaced
  };
  for (const auto& c : cases) {
    // A fatal assertion, since the rows after a refused write would only report follow-on
    // failures.
    ASSERT_EQ(agency_.Write(std::string("[[") + c.write + "]]", false).status, 200) << c.write;
    EXPECT_EQ(ReadKey(c.key), c.want) << c.write;
  }
}

// The body with two transactions has a valid first one and an erase without "pos" or "val" in the
// second. The commit index of 0 at the end shows that the whole body is checked before anything is
// applied.
TEST_F(AgencyTest, MalformedWritesAre400AndChangeNothing) {
  for (const char* body : {"{}", "[{}]", "[[]]", R"([[{"/a":{"op":"fly"}}]])", R"([[{"/a":{"op":"set"}}]])",
                           R"([[{"/a":1},[]]])", R"([[{"/a":1},{},7]])", R"([[{"/a":1}],[{"/b":{"op":"erase"}}]])",
                           "not json"}) {
    auto a = agency_.Write(body, false);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_NE(a.body.find("\"errorNum\""), std::string::npos) << body;
  }
  EXPECT_EQ(agency_.commit_index(), 0u);
}

// The first transaction becomes entry 1, the second fails because /a is 1 and not 2, and the third
// still becomes entry 2. One failure is enough for the 412, although the others stay applied.
TEST_F(AgencyTest, SeveralTransactionsAnswerOneResultEach) {
  auto a = agency_.Write(R"([[{"/a":1}],[{"/b":2},{"/a":{"old":2}}],[{"/c":3},{},"client-1"]])", false);
  EXPECT_EQ(a.status, 412);
  EXPECT_EQ(a.body, R"({"results":[1,0,2]})");
}

// Keys of one query are merged into one object that starts at the root, and a missing path adds
// nothing. The last body is refused because its query is a bare string, not a list.
TEST_F(AgencyTest, ReadAnswersEachQueryFromTheRoot) {
  ASSERT_EQ(agency_.Write(R"([[{"/a/b":1,"/a/c":2,"/d":3}]])", false).status, 200);
  auto a = agency_.Read(R"([["/a/b","/d"],["/missing/key"],["/"]])");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"([{"a":{"b":1},"d":3},{},{"a":{"b":1,"c":2},"d":3}])");
  EXPECT_EQ(agency_.Read(R"(["/a"])").status, 400);
}

// With a time to live of 1 s, the key is still there at 900 ms and gone at 1100 ms. The set was
// entry 1, so the deletion must be entry 2.
TEST_F(AgencyTest, KeyWithTTLGoesWhenTheClockPassesAndTheLogShowsIt) {
  ASSERT_EQ(agency_.Write(R"([[{"/m/x":{"op":"set","new":"e","ttl":1}}]])", false).status, 200);
  ASSERT_EQ(agency_.commit_index(), 1u);
  Step(std::chrono::milliseconds(900));
  EXPECT_EQ(ReadKey("/m/x"), R"([{"m":{"x":"e"}}])");
  Step(std::chrono::milliseconds(200));
  EXPECT_EQ(ReadKey("/m/x"), "[{}]");
  EXPECT_EQ(ReadKey("/m"), R"([{"m":{}}])");  // the parent stays
  auto p = agency_.Poll(Context::Background(), 2, std::nullopt);
  EXPECT_EQ(p.body, R"({"result":{"commitIndex":2,"firstIndex":2,"log":[{"index":2,"query":{"/m/x":{"op":"delete"}}}]}})");
}

// The plain set of /a drops its earlier expiry, and deleting /b drops that of the child /b/c. The
// third write creates /b/c again without one, so five seconds later both keys remain and only the
// three writes are logged.
TEST_F(AgencyTest, SetWithoutTTLKeepsTheKeyAndDeleteCancelsTheExpiry) {
  ASSERT_EQ(agency_.Write(R"([[{"/a":{"op":"set","new":1,"ttl":1},"/b/c":{"op":"set","new":1,"ttl":1}}]])", false).status, 200);
  ASSERT_EQ(agency_.Write(R"([[{"/a":{"op":"set","new":2},"/b":{"op":"delete"}}]])", false).status, 200);
  ASSERT_EQ(agency_.Write(R"([[{"/b/c":{"op":"set","new":3}}]])", false).status, 200);
  Step(std::chrono::seconds(5));
  EXPECT_EQ(ReadKey("/"), R"([{"a":2,"b":{"c":3}}])");
  EXPECT_EQ(agency_.commit_index(), 3u);  // nothing expired, nothing logged
}

// The index asked for is included in the answer: 2 returns entries 2 and 3. No index and index 0
// both return the whole state, marked by a firstIndex of 0.
TEST_F(AgencyTest, PollForms) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(agency_.Write("[[{\"/k\":" + std::to_string(i) + "}]]", false).status, 200);
  }
  struct Case {
    std::optional<uint64_t> index;
    const char* want;
  } cases[] = {
      {std::nullopt, R"({"result":{"commitIndex":3,"firstIndex":0,"readDB":{"k":3}}})"},
      {0, R"({"result":{"commitIndex":3,"firstIndex":0,"readDB":{"k":3}}})"},
      {2, R"({"result":{"commitIndex":3,"firstIndex":2,"log":[{"index":2,"query":{"/k":2}},{"index":3,"query":{"/k":3}}]}})"},
      {3, R"({"result":{"commitIndex":3,"firstIndex":3,"log":[{"index":3,"query":{"/k":3}}]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agency_.Poll(Context::Background(), c.index, std::nullopt).body, c.want);
  }
}

// Eight writes with five kept leave entries 4 to 8. Index 3 is just outside and falls back to the
// state; index 4 is the oldest still served from the log.
TEST_F(AgencyTest, PollOlderThanTheKeptLogGetsTheWholeState) {
  for (int i = 1; i <= 8; ++i) ASSERT_EQ(agency_.Write("[[{\"/k\":" + std::to_string(i) + "}]]", false).status, 200);
  EXPECT_EQ(agency_.first_kept_index(), 4u);  // five kept
  EXPECT_EQ(agency_.Poll(Context::Background(), 3, std::nullopt).body,
            R"({"result":{"commitIndex":8,"firstIndex":0,"readDB":{"k":8}}})");
  EXPECT_NE(agency_.Poll(Context::Background(), 4, std::nullopt).body.find(R"("firstIndex":4)"), std::string::npos);
}

TEST_F(AgencyTest, PollAheadWaitsForTheNextEntryOrItsTimeOnTheClock) {
  ASSERT_EQ(agency_.Write(R"([[{"/k":1}]])", false).status, 200);
  {
    AgencyAnswer p;
    std::thread poll([&] { p = agency_.Poll(Context::Background(), 2, std::chrono::seconds(30)); });
    // Without this the write could come before the poll starts waiting, and the test would pass
    // without testing the wake-up.
    ASSERT_TRUE(clock_.AwaitTimers(1)) << "the poll waits";
    (void)agency_.Write(R"([[{"/k":2}]])", false);
    poll.join();
    EXPECT_EQ(p.body, R"({"result":{"commitIndex":2,"firstIndex":2,"log":[{"index":2,"query":{"/k":2}}]}})");
  }
  // The newest entry is 2, so a poll for 3 can end only by its time: first the configured 50 ms,
  // then a timeout of its own.
  for (std::optional<Duration> timeout : {std::optional<Duration>(), std::optional<Duration>(std::chrono::seconds(30))}) {
    std::atomic<bool> returned{false};
    AgencyAnswer p;
    std::thread poll([&] {
      p = agency_.Poll(Context::Background(), 3, timeout);
      returned = true;
    });
    ASSERT_TRUE(clock_.AwaitTimers(1)) << "the poll waits";
    // Just short of its time (50 ms without a timeout of its own) it still waits.
    Duration wait = timeout.value_or(std::chrono::milliseconds(50));
    clock_.Advance(wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(returned.load());
    clock_.Advance(std::chrono::milliseconds(1));
    // The join also makes p readable here, as the poll's thread writes it.
    poll.join();
    EXPECT_EQ(p.body, R"({"result":{"commitIndex":2}})");
  }
}

TEST_F(AgencyTest, TransientWritesAreNeitherLoggedNorRead) {
  auto a = agency_.Write(R"([[{"/t":1}]])", true);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"results":[1]})");  // never 0, which would read as a failed precondition
  EXPECT_EQ(agency_.commit_index(), 0u);
  EXPECT_EQ(ReadKey("/t"), "[{}]");
}

// The 23-digit integer fits no 64-bit type and 1.50 would lose its zero as a double, so both show
// that the text is kept. Members come back sorted, f before n.
TEST_F(AgencyTest, NumbersKeepTheirText) {
  ASSERT_EQ(agency_.Write(R"([[{"/n":12345678901234567890123,"/f":1.50}]])", false).status, 200);
  EXPECT_EQ(ReadKey("/"), R"([{"f":1.50,"n":12345678901234567890123}])");
}

}  // namespace
}  // namespace vivodareze::emulator
