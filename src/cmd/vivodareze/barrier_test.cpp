// The barrier, shard reset and message time-out commands against a fake
// master, their waits on the bed's manual clock.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/vivodareze/testing/operator_bed.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using httpclient::testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;

// Builds the answer to one status poll. The doubled braces are fmt's escape for literal ones:
// Barrier(2, 3, false) gives
// {"in_sync_shards":2,"not_in_sync_shards":3,"SourceServerReadonly":false}.
Answer Barrier(int in_sync, int not_in_sync, bool readonly) {
  return Answer::JSON(200, fmt::format(R"({{"in_sync_shards":{},"not_in_sync_shards":{},"SourceServerReadonly":{}}})",
                                       in_sync, not_in_sync, readonly ? "true" : "false"));
}

// Runs the barrier commands against a master that accepts the creation and the removal; a test
// that gets as far as polling adds its own status answers. All three operations use the same path
// and differ only in the method: POST creates, GET polls, DELETE removes. The counters below rely
// on that.
class BarrierCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(200, "{}"));
    bed_.peer->On("DELETE", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  }

  // `while_waiting` runs once, after the given number of status polls.
  Outcome RunDriven(std::vector<std::string> args, size_t polls_before = 0,
                    const std::function<void()>& while_waiting = {}) {
    // The condition is a lower bound because further polls may have come in by the time it is
    // looked at.
    return bed_.RunDriven(std::move(args), true, [&] { return Polls() >= polls_before; }, while_waiting);
  }

  size_t Polls() const { return bed_.peer->RequestsTo("GET", "/_api/sync/barrier").size(); }
  size_t Removals() const { return bed_.peer->RequestsTo("DELETE", "/_api/sync/barrier").size(); }

  testing::OperatorBed bed_;
};

TEST_F(BarrierCommands, LockWaitsUntilEveryShardIsInSyncAndKeepsTheBarrier) {
  // One answer per poll. The first has no shards and so neither ends the wait nor gives progress
  // text, the middle two show the text for both source modes, and the last ends the wait.
  bed_.peer->On("GET", "/_api/sync/barrier",
                std::vector{Barrier(0, 0, true), Barrier(2, 3, false), Barrier(4, 1, true), Barrier(5, 0, true)});
  Outcome o = RunDriven({"barrier", "lock"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(Polls(), 4u) << "0 of 0 shards is not in sync";
  // After a success the barrier has to stay until `barrier unlock` removes it.
  EXPECT_EQ(Removals(), 0u);
  EXPECT_EQ(bed_.peer->RequestsTo("POST", "/_api/sync/barrier").size(), 1u);
  EXPECT_THAT(o.out, HasSubstr("Z Creating read-only barrier on data clusters\nWaiting for collections to be in sync.\n"));
  EXPECT_THAT(o.out, HasSubstr("Z Source DC not in read-only mode (NOT GOOD). In-sync: 2 of 5\n"));
  EXPECT_THAT(o.out, HasSubstr("Z Source DC in read-only mode (GOOD). In-sync: 4 of 5\n"));
  EXPECT_TRUE(o.out.ends_with(
      " Source DC in read-only mode (GOOD). In-sync: 5 of 5\n"
      "All collections are now in sync and source DC is in read-only mode.\n"))
      << o.out;
}

TEST_F(BarrierCommands, ASourceWritableForMoreThanAMinuteFailsAndRemovesTheBarrier) {
  // This one answer serves every poll, so the source never turns read-only and one shard in sync
  // is not enough to finish.
  bed_.peer->On("GET", "/_api/sync/barrier", Barrier(1, 4, false));
  Outcome o = RunDriven({"barrier", "lock"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Removals(), 1u);
  EXPECT_THAT(o.log, HasSubstr(R"("level":"error","error":"Ensuring that all collections are in sync has failed: )"
                               R"(source server is not in read-only mode too long")"));
  EXPECT_THAT(o.log, HasSubstr(R"("message":"Failed to check in-sync status.")"));
  EXPECT_THAT(o.out, HasSubstr("Remove synchronization barrier.\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("All collections are now in sync")));
  // The 60 s limit has to be exceeded, which with polls a second apart happens at 61 s; the upper
  // bound leaves two seconds of slack.
  EXPECT_GE(bed_.clock.Since(testing::kNow), seconds(61));
  EXPECT_LE(bed_.clock.Since(testing::kNow), seconds(63));
}

TEST_F(BarrierCommands, OneReadOnlyAnswerRestartsTheMinute) {
  // Each run of 50 writable answers, a second apart, stays below the 60 s limit, while 100 in a
  // row would pass it. The command can therefore only succeed if the read-only answer in between
  // clears the start time.
  std::vector<Answer> answers(50, Barrier(1, 4, false));
  answers.push_back(Barrier(1, 4, true));
  answers.insert(answers.end(), 50, Barrier(1, 4, false));
  answers.push_back(Barrier(5, 0, false));
  bed_.peer->On("GET", "/_api/sync/barrier", answers);
  Outcome o = RunDriven({"barrier", "lock"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(Polls(), answers.size());
}

TEST_F(BarrierCommands, AnInterruptRemovesTheBarrier) {
  // Keeps the wait open until the signal: 0 of 0 does not count as in sync, and a read-only source
  // never runs into the writable limit.
  bed_.peer->On("GET", "/_api/sync/barrier", Barrier(0, 0, true));
  // The signal goes to the test's own process. Waiting for three polls makes sure that the command
  // has set up its SignalScope, without which SIGINT would by default end the whole test program.
  Outcome o = RunDriven({"barrier", "lock"}, 3, [] { ::kill(::getpid(), SIGINT); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Removals(), 1u);
  EXPECT_THAT(o.log, HasSubstr("caused by signal 2 (interrupt)"));
  EXPECT_THAT(o.out, HasSubstr("Remove synchronization barrier.\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("All collections are now in sync")));
}

TEST_F(BarrierCommands, RefusedCredentialsEndTheWaitAtOnce) {
  // The last answer would mean success, so status 1 after three polls shows that the 401 ended the
  // wait before it was asked for.
  bed_.peer->On("GET", "/_api/sync/barrier",
                std::vector{Answer::JSON(503, R"({"error":"no leader"})"), Barrier(1, 1, true),
                            Answer::JSON(401, R"({"error":"unauthorized"})"), Barrier(2, 0, true)});
  Outcome o = RunDriven({"barrier", "lock"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Polls(), 3u) << "a 503 is polled again, a 401 is not";
  EXPECT_EQ(Removals(), 1u);
  EXPECT_THAT(o.log, HasSubstr("has failed: unauthorized"));
}

TEST_F(BarrierCommands, FailedCreationRemovesNothing) {
  // Takes the place of the 200 from SetUp. The command still calls cancel after this failure, but
  // the outcome then carries the action that does nothing, hence no removal and no poll.
  bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(412, R"({"error":"incoming synchronization is in invalid state"})"));
  Outcome o = RunDriven({"barrier", "lock"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(Removals(), 0u);
  EXPECT_EQ(Polls(), 0u);
  EXPECT_THAT(o.log, HasSubstr("can not create the barrier: incoming synchronization is in invalid state"));
}

TEST_F(BarrierCommands, Unlock) {
  // Run is enough here, as unlock sends a single request and has no wait that the clock must be
  // driven through.
  Outcome o = bed_.Run({"barrier", "unlock"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, "Removed synchronization barrier.\n");
  EXPECT_EQ(Removals(), 1u);
  bed_.peer->On("DELETE", "/_api/sync/barrier", Answer::JSON(412, R"({"error":"not active"})"));
  Outcome failed = bed_.Run({"barrier", "unlock"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.log, HasSubstr(R"("message":"Failed to cancel synchronization barrier")"));
}

// Two of the four shards have failed, index 3 of c and index 7 of e, in different databases. The
// running and the cancelling one must be left alone.
constexpr const char* kShards = R"({"source":["https://a:1"],"status":"running","shards":[
    {"database":"db","collection":"c","shardIndex":3,"status":"failed","status_message":"x"},
    {"database":"db","collection":"c","shardIndex":1,"status":"running"},
    {"database":"db","collection":"d","shardIndex":0,"status":"cancelling"},
    {"database":"db2","collection":"e","shardIndex":7,"status":"failed"}]})";

TEST(ResetFailedShard, ResetsTheNamedOrEveryFailedShard) {
  testing::OperatorBed bed;
  bed.peer->On("GET", "/_api/sync", Answer::JSON(200, kShards));
  bed.peer->On("PUT", "/_api/sync/database/db/collection/c/shard/3/reset", Answer::JSON(200, "{}"));
  // With --all, a 412 for one shard is printed as a skip and the command still ends with status 0.
  bed.peer->On("PUT", "/_api/sync/database/db2/collection/e/shard/7/reset",
               Answer::JSON(412, R"({"error":"no synchronization is configured"})"));
  Outcome all = bed.Run({"reset", "failed", "shard", "--all"});
  EXPECT_EQ(all.status, 0) << all.log;
  // The resets follow the order of the master's list. The time stamps are all equal because
  // nothing in this command moves the manual clock.
  EXPECT_EQ(all.out,
            "2023-11-14T22:13:20Z Fetching sync status\n"
            "Shards to reset: 2\n"
            "2023-11-14T22:13:20Z Resetting failed shard db: db col: c index: 3\n"
            "Shard synchronization has been reset.\n"
            "2023-11-14T22:13:20Z Resetting failed shard db: db2 col: e index: 7\n"
            "synchronization for this shard was not configured. Skipping\n");

  Outcome one = bed.Run({"reset", "failed", "shard", "-d", "db", "-c", "c", "-s", "3"});
  EXPECT_EQ(one.status, 0) << one.log;
  // Counts both runs: one reset came from --all, the second from naming the shard.
  EXPECT_EQ(bed.peer->RequestsTo("PUT", "/_api/sync/database/db/collection/c/shard/3/reset").size(), 2u);

  // With no failed shard left, --all reports a count of 0 and succeeds without sending a reset.
  bed.peer->On("GET", "/_api/sync", Answer::JSON(200, R"({"source":[],"status":"running","shards":[
      {"database":"db","collection":"c","shardIndex":1,"status":"running"}]})"));
  Outcome none = bed.Run({"reset", "failed", "shard", "--all"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "2023-11-14T22:13:20Z Fetching sync status\nShards to reset: 0\n");
}

TEST(ResetFailedShard, MissingNamesAndFailures) {
  testing::OperatorBed bed;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The last case below names no shard index, and its request arrives at shard 0, so a missing
  // index is taken as 0 while missing names are refused.
  bed.peer->On("PUT", "/_api/sync/database/db/collection/c/shard/0/reset",
               Answer::JSON(400, R"({"error":"database name missing"})"));
  // Each case supplies one option more than the one before, which pins the order of the checks:
  // database, collection, then the request itself.
  const Case cases[] = {
      {{"reset", "failed", "shard"}, "Database missing. Add --database=<dbname> option."},
      {{"reset", "failed", "shard", "--database=db"}, "Collection missing. Add --collection=<colname> option."},
      {{"reset", "failed", "shard", "--database=db", "--collection=c"}, "Reset request failed"},
  };
  for (const auto& c : cases) {
    Outcome o = bed.Run(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    // The closing quote in the pattern makes the match cover the message to its end.
    EXPECT_THAT(o.log, HasSubstr(R"("message":")" + c.message + "\"")) << o.log;
  }
}

TEST(SetMessageTimeout, ParsesOneDurationArgument) {
  testing::OperatorBed bed;
  bed.peer->On("PUT", "/_api/message-timeout", Answer::JSON(200, "{}"));
  Outcome ok = bed.Run({"set", "message", "timeout", "1h30m"});
  EXPECT_EQ(ok.status, 0) << ok.log;
  EXPECT_EQ(ok.out, "2023-11-14T22:13:20Z Setting message timeout\nMessage timeout has been updated.\n");
  ASSERT_EQ(bed.peer->RequestsTo("PUT", "/_api/message-timeout").size(), 1u);
  // The duration travels in nanoseconds: 1h30m is 5400 s, and 5400 * 1,000,000,000 =
  // 5400000000000.
  EXPECT_EQ(bed.peer->RequestsTo("PUT", "/_api/message-timeout")[0].body, R"({"messageTimeout":5400000000000})");

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Exactly one argument is accepted, and it needs a unit: a bare 90 is refused.
  const Case cases[] = {
      {{"set", "message", "timeout"}, "Expected timeout argument"},
      {{"set", "message", "timeout", "1m", "2m"}, "Expected timeout argument"},
      {{"set", "message", "timeout", "90"}, "Invalid timeout argument"},
  };
  for (const auto& c : cases) {
    Outcome o = bed.Run(c.args);
    EXPECT_EQ(o.status, 1);
    // Empty output shows that the argument is checked before the "Setting message timeout" line is
    // printed.
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.log, HasSubstr(R"("message":")" + c.message + "\"")) << o.log;
  }
  // Replaces the earlier 200, so a valid duration gets as far as the master and fails there with a
  // message of its own.
  bed.peer->On("PUT", "/_api/message-timeout", Answer::JSON(403, R"({"error":"forbidden"})"));
  Outcome refused = bed.Run({"set", "message", "timeout", "10m"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.log, HasSubstr(R"("message":"Setting message timeout failed")"));
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
