// The get commands against a fake master with canned answers: what they
// print, what they log and how they end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/vivodareze/testing/operator_bed.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using ::testing::HasSubstr;
using testing::kNow;
using testing::Outcome;

// The canned answers of one data center's masters.
struct Fixture {
  std::string sync;    // GET /_api/sync
  // Its excluded_collections become the `_skip` rows and the excluded counts, one for each shard
  // listed: two shards in kTarget give `excluded: 2`.
  std::string shards;  // GET /_api/sync/shards
};

// A source data center: no incoming synchronization, one target with a
// barrier and two endpoints, one excluded collection of its own.
const Fixture kSource{
    R"({"source":[],"status":"inactive","outgoing":[
        {"id":"dc-b","endpoint":["https://b1:8629","https://b2:8629"],"status":"running","active_barrier":true,
         "shards":[
           {"database":"db1","collection":"col","shardIndex":1,"status":"running","delay":2500000,
            "last_message":"2023-11-14T22:13:00Z","last_data_change":"2023-11-14T20:13:20Z",
            "last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true,"in_sync":true},
           {"database":"db1","collection":"col","shardIndex":0,"status":"initial-sync",
            "last_message":"0001-01-01T00:00:00Z","last_data_change":"0001-01-01T00:00:00Z",
            "last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true}]}]})",
    R"({"datacenters":[{"id":"source","databases":{"db1":{"database_id":"1",
        "collections":{"col":{"collection_id":"10","shards":{"0":{"ID":"s10"},"1":{"ID":"s11"}}}},
        "excluded_collections":{"_skip":{"collection_id":"9","shards":{"0":{"ID":"s9"}}}}}}}]})"};

// A target data center: a running incoming synchronization with shards in
// several states; the source's inventory comes second.
const Fixture kTarget{
    R"({"source":["https://a1:8629","https://a2:8629"],"status":"running","shards":[
        {"database":"db1","collection":"col","shardIndex":10,"status":"running","status_message":"ignored",
         "delay":1234567,"last_message":"2023-11-14T22:12:50Z","last_data_change":"2023-11-14T22:08:20Z",
         "last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true,"in_sync":true},
        {"database":"db1","collection":"col","shardIndex":2,"status":"running","delay":90500000000,
         "last_message":"2023-11-14T22:13:20Z","last_data_change":"0001-01-01T00:00:00Z",
         "last_shard_master_change":"2023-11-14T22:11:49.496Z","shard_master_known":false},
        {"database":"DB0","collection":"Col","shardIndex":0,"status":"failed","status_message":"leader gone",
         "delay":-1234567,"last_message":"0001-01-01T00:00:00Z","last_data_change":"0001-01-01T00:00:00Z",
         "last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":false}]})",
    R"({"datacenters":[{"id":"target"},{"id":"source","databases":{"db1":{"database_id":"1",
        "excluded_collections":{"_skip":{"collection_id":"9","shards":{"0":{"ID":"s9"},"1":{"ID":"s19"}}}}}}}]})"};

// A data center that receives and sends on: incoming from one source,
// outgoing to one target without shards yet.
const Fixture kProxy{
    R"({"source":["https://a1:8629"],"status":"initializing","shards":[
        {"database":"db1","collection":"col","shardIndex":0,"status":"initializing",
         "last_message":"0001-01-01T00:00:00Z","last_data_change":"0001-01-01T00:00:00Z",
         "last_shard_master_change":"0001-01-01T00:00:00Z","shard_master_known":true}],
        "outgoing":[{"id":"dc-c","endpoint":["https://c1:8629"],"status":"initializing"}]})",
    R"({"datacenters":[{"id":"proxy-M1"},{"id":"source","databases":{"db1":{"database_id":"1",
        "excluded_collections":{"_skip":{"collection_id":"9","shards":{"0":{"ID":"s9"}}}}}}}]})"};

// Runs the get command line in an OperatorBed. A test registers answers on the peer before it
// calls Run; an answer serves several runs, and a later one for the same path replaces it. Fixture
// times are read against kNow, 2023-11-14T22:13:20Z, so the printed ages are fixed.
class GetCommand : public ::testing::Test {
 protected:
  // 3600000000000 nanoseconds are 3600 s, printed as `1h0m0s` in kDetails. `get status` asks for
  // this timeout before the synchronization state, so the status tests need the answer; the retry
  // test overrides it with a 503.
  void SetUp() override {
    peer_->On("GET", "/_api/message-timeout", Answer::JSON(200, R"({"messageTimeout":3600000000000})"));
  }

  // The paths are registered without a query and still answer `/_api/sync?details=full`, which
  // status requests.
  void Serve(const Fixture& f) {
    peer_->On("GET", "/_api/sync", Answer::JSON(200, f.sync));
    peer_->On("GET", "/_api/sync/shards", Answer::JSON(200, f.shards));
  }

  // `get <args> --master.endpoint <peer>`.
  Outcome Run(std::vector<std::string> args, bool with_endpoint = true) {
    args.insert(args.begin(), "get");
    return bed_.Run(std::move(args), with_endpoint);
  }

  // Has to stay ahead of the two references below: they bind to its fields, and members are
  // initialized in declaration order.
  testing::OperatorBed bed_;
  ManualClock& clock_ = bed_.clock;
  std::unique_ptr<FakePeer>& peer_ = bed_.peer;
};

// What every `get status` of the source fixture starts with.
const std::string kSourceSummary =
            "2023-11-14T22:13:20Z Fetching status\n"
            "Incoming\n"
            "Status:  inactive\n"
            "\n"
            "Outgoing\n"
            "Target  Endpoint                          Status\n"
            "dc-b    https://b1:8629, https://b2:8629  running (active barrier, initial-sync: 1, running: 1, "
            "excluded: 1)\n";

// The details section of every verbose `get status` here.
const std::string kDetails = "\nDetails\nMessage timeout  1h0m0s\n";

// Without -v the shards become counts: shard 0 is initial-sync, shard 1 is running, and the single
// shard of `_skip` adds `excluded: 1`. The barrier flag puts `active barrier` ahead of the counts.
// With no source there is no Source line.
TEST_F(GetCommand, StatusOfASourceDataCenter) {
  Serve(kSource);
  Outcome o = Run({"status"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, kSourceSummary);
  EXPECT_EQ(o.log, "");

  // The calls of one attempt, in order, with the full details.
  std::vector<std::string> paths;
  for (const auto& r : peer_->Requests()) paths.push_back(r.method + " " + r.target);
  // The whole list is compared, query strings included, so an additional, missing or reordered
  // request fails the test.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /_api/endpoints?internal=true", "GET /_api/message-timeout",
                                             "GET /_api/sync?details=full", "GET /_api/sync/shards"}));
}

// Rows are ordered by collection and shard, not as received: the answer names shard 1 before shard
// 0. The two endpoints are cut to the first one and `...`, while the summary shows both.
TEST_F(GetCommand, VerboseStatusOfASourceDataCenter) {
  Serve(kSource);
  Outcome o = Run({"status", "-v"});
  EXPECT_EQ(o.status, 0) << o.log;
  // For shard 1 the last message at 22:13:00 is 20 s old, hence `very recent`; the change at
  // 20:13:20 gives `2 hours ago`, and 2500000 ns print as `2.5ms`. The year 1 timestamp means no
  // value and prints as `-`. Shard 0 has no delay field, which reads as `0s`, unlike the `-` of an
  // excluded row.
  EXPECT_EQ(o.out, kSourceSummary +
            "\n"
            "Target  Endpoint              Database  Collection  Shard  Status             Last msg     "
            "Last change  Delay  DBServer\n"
            "dc-b    https://b1:8629, ...  db1       _skip       0      excluded           -            "
            "-            -      -\n"
            "dc-b    https://b1:8629, ...  db1       col         0      initial-sync       -            "
            "-            0s     ok\n"
            "dc-b    https://b1:8629, ...  db1       col         1      running (in-sync)  very recent  "
            "2 hours ago  2.5ms  ok\n"
            + kDetails);
}

// Names and shard indexes are sorted as text: `DB0` precedes `db1` because upper case comes first
// in ASCII, and shard 10 precedes shard 2. The failed shard shows its status message, the running
// shard 10 does not. The excluded rows come from the second data center listed.
TEST_F(GetCommand, VerboseStatusOfATargetDataCenter) {
  Serve(kTarget);
  Outcome o = Run({"status", "-v"});
  EXPECT_EQ(o.status, 0) << o.log;
  // 1234567 ns are cut to 1.23ms, and -1234567 ns keep their sign. 90500000000 ns are 1m30.5s. The
  // shard master of shard 2 last changed at 22:11:49.496, 90.504 s before kNow, so it reads
  // `unknown for 1m30.5s`; the failed shard has no such time and reads just `unknown`.
  EXPECT_EQ(o.out,
            "2023-11-14T22:13:20Z Fetching status\n"
            "Incoming\n"
            "Status:  running (running: 2, failed: 1, excluded: 2)\n"
            "Source:  https://a1:8629, https://a2:8629\n"
            "\n"
            "Database  Collection  Shard  Status                Last msg     Last change    Delay    DBServer\n"
            "DB0       Col         0      failed (leader gone)  -            -              -1.23ms  unknown\n"
            "db1       _skip       0      excluded              -            -              -        -\n"
            "db1       _skip       1      excluded              -            -              -        -\n"
            "db1       col         10     running (in-sync)     very recent  5 minutes ago  1.23ms   ok\n"
            "db1       col         2      running               very recent  -              1m30.5s  "
            "unknown for 1m30.5s\n"
            "\n"
            "Outgoing\n"
            "None\n"
            + kDetails);
}

// The same excluded shard is counted on both sides, for the incoming part and for dc-c. The
// outgoing entry has no shards field, so its summary and table hold nothing else. A single
// endpoint is printed without `...`.
TEST_F(GetCommand, StatusOfAProxyDataCenter) {
  Serve(kProxy);
  Outcome o = Run({"status", "--verbose"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out,
            "2023-11-14T22:13:20Z Fetching status\n"
            "Incoming\n"
            "Status:  initializing (initializing: 1, excluded: 1)\n"
            "Source:  https://a1:8629\n"
            "\n"
            "Database  Collection  Shard  Status        Last msg  Last change  Delay  DBServer\n"
            "db1       _skip       0      excluded      -         -            -      -\n"
            "db1       col         0      initializing  -         -            0s     ok\n"
            "\n"
            "Outgoing\n"
            "Target  Endpoint         Status\n"
            "dc-c    https://c1:8629  initializing (excluded: 1)\n"
            "\n"
            "Target  Endpoint         Database  Collection  Shard  Status    Last msg  Last change  Delay  DBServer\n"
            "dc-c    https://c1:8629  db1       _skip       0      excluded  -         -            -      -\n"
            + kDetails);
}

// Checks the section flags first, then the filters. The proxy fixture serves all runs because it
// has both an incoming and an outgoing side.
TEST_F(GetCommand, StatusSectionsAndFilters) {
  Serve(kProxy);
  const std::string stamp = "2023-11-14T22:13:20Z Fetching status\n";
  const std::string both = Run({"status"}).out;
  EXPECT_EQ(Run({"status", "--incoming", "--outgoing"}).out, both);
  EXPECT_EQ(Run({"status", "--outgoing"}).out, stamp +
                                                   "Outgoing\n"
                                                   "Target  Endpoint         Status\n"
                                                   "dc-c    https://c1:8629  initializing (excluded: 1)\n");
  EXPECT_EQ(Run({"status", "--incoming"}).out, stamp +
                                                   "Incoming\n"
                                                   "Status:  initializing (initializing: 1, excluded: 1)\n"
                                                   "Source:  https://a1:8629\n");

  struct Case {
    std::vector<std::string> flags;
    bool incoming_table;   // the incoming shard table is printed
    bool target_listed;    // dc-c is in the outgoing tables
    bool excluded_rows;    // rows of _skip are printed
  };
  // The cases run with -v and no section flag, so a missing table can come from the filter alone.
  // With `--target=dc-x` the incoming table is hidden and dc-c does not match, which leaves no
  // place for a `_skip` row.
  const Case cases[] = {
      {{"--target=dc-c"}, false, true, true},  // a target inclusion hides the incoming table
      {{"--target=-"}, false, true, true},     // so does the single "-"
      {{"--target=-dc-x"}, true, true, true},  // an exclusion of another ID does not
      {{"--target=dc-x"}, false, false, false},  // excluded rows come with a listed target
      {{"--status=excluded"}, true, true, true},
      {{"--status=initializing"}, true, true, false},
      {{"--collection=col"}, true, true, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"status", "-v"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = Run(args);
    SCOPED_TRACE(::testing::PrintToString(c.flags) + "\n" + o.out);
    EXPECT_EQ(o.status, 0);
    // The leading line feed picks the incoming table: in the outgoing one, Database follows Target
    // and Endpoint and does not start a line.
    EXPECT_EQ(o.out.find("\nDatabase  Collection") != std::string::npos, c.incoming_table);
    EXPECT_EQ(o.out.find("dc-c    https") != std::string::npos, c.target_listed);
    // The name shows up in shard rows only; the summaries say `excluded: 1` without naming the
    // collection, so they cannot satisfy this search.
    EXPECT_EQ(o.out.find("_skip") != std::string::npos, c.excluded_rows);
    // The summaries count every shard whatever the filter says.
    EXPECT_THAT(o.out, HasSubstr("Status:  initializing (initializing: 1, excluded: 1)"));
  }
  // With the status filter the incoming table keeps only the excluded row.
  EXPECT_THAT(Run({"status", "-v", "--status=excluded", "--incoming"}).out,
              ::testing::EndsWith("Database  Collection  Shard  Status    Last msg  Last change  Delay  DBServer\n"
                                  "db1       _skip       0      excluded  -         -            -      -\n"
                                  + kDetails));
}

TEST_F(GetCommand, VersionMastersAndWorkers) {
  peer_->On("GET", "/_api/version", Answer::JSON(200, R"({"version":"2.4.0","build":"abc123"})"));
  peer_->On("GET", "/_api/role", Answer::JSON(200, R"({"role":"master"})"));
  peer_->On("GET", "/_api/masters", Answer::JSON(200, R"({"masters":[
      {"id":"m2","endpoint":"https://m2:8629","leader":false,"version":"2.4.0"},
      {"id":"m1","endpoint":"https://m1:8629","leader":true,"version":"2.4.0"}]})"));
  peer_->On("GET", "/_api/worker", Answer::JSON(200, R"({"workers":[
      {"id":"w2","endpoint":"https://w2:8729","expiresAt":"2023-11-14T22:03:20Z","serverID":0,"host":"h2"},
      {"id":"w1","endpoint":"https://w1:8729","expiresAt":"2023-11-15T01:13:20Z","serverID":0,"host":"h1",
       "dbServerAffinity":"PRMR-1"}]})"));

  Outcome v = Run({"version"});
  EXPECT_EQ(v.status, 0) << v.log;
  EXPECT_EQ(v.out,
            "2023-11-14T22:13:20Z Fetching info\n"
            "Version:  2.4.0 / abc123\n"
            "Role:     master\n");

  // The answer lists m2 before m1, the table prints m1 first; the workers below are reordered in
  // the same way.
  Outcome m = Run({"masters"});
  EXPECT_EQ(m.status, 0) << m.log;
  EXPECT_EQ(m.out,
            "2023-11-14T22:13:20Z Fetching masters\n"
            "Endpoint         State\n"
            "https://m1:8629  leader\n"
            "https://m2:8629  follower\n");

  // w1 expires at 01:13:20 on the next day, 3 hours after kNow. w2 expired at 22:03:20, 10 minutes
  // before it, and so gets the `expired` flag.
  Outcome w = Run({"workers"});
  EXPECT_EQ(w.status, 0) << w.log;
  EXPECT_EQ(w.out,
            "2023-11-14T22:13:20Z Fetching workers\n"
            "Worker ID  Host  Endpoint         Expiration        Flags    DB server affinity\n"
            "w1         h1    https://w1:8729  3 hours from now           required PRMR-1\n"
            "w2         h2    https://w2:8729  10 minutes ago    expired  required\n");
}

// Tasks name workers by ID while the table shows endpoints, so the command needs the worker list
// too. w1 has an endpoint of its own, w2 and w3 share one, and w9 of task t4 is not in the list.
TEST_F(GetCommand, Tasks) {
  peer_->On("GET", "/_api/worker", Answer::JSON(200, R"({"workers":[
      {"id":"w1","endpoint":"https://w1:8729","expiresAt":"2023-11-15T01:13:20Z","serverID":0},
      {"id":"w2","endpoint":"https://shared:8729","expiresAt":"2023-11-15T01:13:20Z","serverID":0},
      {"id":"w3","endpoint":"https://shared:8729","expiresAt":"2023-11-15T01:13:20Z","serverID":0}]})"));
  peer_->On("GET", "/_api/task", Answer::JSON(200, R"({"tasks":[
      {"id":"t3","task":{"type":"send-shard","channels":{"data":"d3","control":"c3"},"target_id":"dc-b",
       "database":"db1","collection":"col","shardIndex":2},
       "assignment":{"worker_id":"w2","created_at":"2023-11-14T22:11:20Z"}},
      {"id":"t1","task":{"type":"send-inventory","persistent":true,"channels":{"data":"inv"},"target_id":"dc-b"},
       "assignment":{"worker_id":"w1","created_at":"2023-11-14T21:13:20Z"}},
      {"id":"t2","task":{"type":"receive-inventory","channels":{}},
       "assignment":{"worker_id":"","created_at":"0001-01-01T00:00:00Z"}},
      {"id":"t4","task":{"type":"receive-shard","channels":{"control":"c4"},"collection":"col","shardIndex":3},
       "assignment":{"worker_id":"w9","created_at":"2023-11-14T22:13:10Z"}}]})"));

  // A task with database, collection and shard index gets the joined form `sh=db1/col/2`. t4 has
  // no database, so its parts are printed one by one as `col=col, sidx=3`. An unlisted worker
  // falls back to its ID, w9, and an empty ID leaves the cell blank.
  Outcome plain = Run({"tasks"});
  EXPECT_EQ(plain.status, 0) << plain.log;
  EXPECT_EQ(plain.out,
            "2023-11-14T22:13:20Z Fetching tasks\n"
            "ID  Type               Target  Worker               Flags\n"
            "t1  send-inventory     dc-b    https://w1:8729      persistent\n"
            "t2  receive-inventory                               \n"
            "t3  send-shard         dc-b    https://shared:8729  sh=db1/col/2\n"
            "t4  receive-shard              w9                   col=col, sidx=3\n");

  Outcome verbose = Run({"tasks", "-v"});
  EXPECT_EQ(verbose.status, 0) << verbose.log;
  EXPECT_EQ(verbose.out,
            "2023-11-14T22:13:20Z Fetching tasks\n"
            "ID  Type               Target  Worker                    Created         Flags            Channels\n"
            "t1  send-inventory     dc-b    https://w1:8729           1 hour ago      persistent       d=inv\n"
            "t2  receive-inventory                                    -                                \n"
            "t3  send-shard         dc-b    https://shared:8729 (w2)  2 minutes ago   sh=db1/col/2     d=d3, c=c3\n"
            "t4  receive-shard              w9                        10 seconds ago  col=col, sidx=3  c=c4\n");

  // t4 has a collection but no database and so does not match. The Type column shrinks to the
  // width of `send-shard`, since widths follow from the rows that remain.
  Outcome filtered = Run({"tasks", "--database=db1"});
  EXPECT_EQ(filtered.out,
            "2023-11-14T22:13:20Z Fetching tasks\n"
            "ID  Type        Target  Worker               Flags\n"
            "t3  send-shard  dc-b    https://shared:8729  sh=db1/col/2\n");
}

TEST_F(GetCommand, FailuresAreOneFatalLine) {
  // 401 ends the retries at once; nothing but the progress is printed.
  peer_->On("GET", "/_api/sync", Answer::JSON(401, R"({"error":"unauthorized"})"));
  Outcome o = Run({"status"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "2023-11-14T22:13:20Z Fetching status\n");
  EXPECT_EQ(o.log.find("\n"), o.log.size() - 1) << "one record";
  EXPECT_THAT(o.log, HasSubstr(R"("level":"fatal","error":"permanent error: unauthorized")"));
  EXPECT_THAT(o.log, HasSubstr(R"("message":"Status request failed")"));
  // A single request proves that the 401 was not retried.
  EXPECT_EQ(peer_->RequestsTo("GET", "/_api/sync").size(), 1u);

  Outcome v = Run({"version"});
  EXPECT_EQ(v.status, 1);
  EXPECT_THAT(v.log, HasSubstr(R"("message":"Version, Role request failed")"));
}

// The command runs on a second thread because its pauses wait on the manual clock, which the test
// thread has to advance meanwhile.
TEST_F(GetCommand, TemporaryFailuresAreRetriedFor30Seconds) {
  // Replaces the answer from SetUp. The timeout is asked for right after the endpoint lookup, so
  // the attempts fail at that step.
  peer_->On("GET", "/_api/message-timeout", Answer::JSON(503, R"({"error":"leader unknown"})"));
  std::atomic<bool> finished{false};
  Outcome o;
  std::jthread run([&] {
    o = Run({"status"});
    // Set after the outcome is stored, so that the loop stops moving the clock once the command
    // has ended.
    finished = true;
  });
  // Half a second at a time whenever both the display and the retry's pause
  // wait on the clock (never while a request is on its way).
  for (int steps = 0; !finished && steps < 1000; ++steps) {
    // Gives up after 50 ms of real time without two pending timers; the loop then looks at
    // finished again and leaves the clock alone. At most 1000 rounds move it by 500 s.
    if (clock_.AwaitTimers(2, milliseconds(50))) clock_.Advance(milliseconds(500));
  }
  // The outcome is written by the other thread, so it may be read only after the join.
  run.join();
  EXPECT_EQ(o.status, 1);
  EXPECT_GT(peer_->RequestsTo("GET", "/_api/message-timeout").size(), 3u);
  EXPECT_THAT(o.log, HasSubstr(R"("error":"GetMessageTimeout failed: )"));
  EXPECT_THAT(o.log, HasSubstr("503"));
  EXPECT_THAT(o.log, HasSubstr(R"("message":"Status request failed")"));
  // The last pause (at most a third of 30 s, +50 %) may start just before 30 s.
  EXPECT_LE(clock_.Since(kNow), seconds(46));
  // Giving up early would fail here. The upper bound above comes from 30 s + 10 s * 1.5 = 45 s,
  // with room for the half-second steps.
  EXPECT_GE(clock_.Since(kNow), seconds(30));
  // Progress lines only: a stamp every 10 s for the unchanged text, no table.
  EXPECT_TRUE(o.out.starts_with("2023-11-14T22:13:20Z Fetching status\n2023-11-14T22:13:30Z Fetching status\n"))
      << o.out;
  // The check above covers the first two lines only; this one rules out a status section anywhere
  // after them.
  EXPECT_EQ(o.out.find("Incoming"), std::string::npos);
}

// Each case passes the checks ahead of its own, so the table follows the order in which the client
// is set up.
TEST_F(GetCommand, ConnectionFlagsAreCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"status"}, "Missing --master.endpoint"},
      {{"status", "--master.endpoint=localhost:8629"}, "Invalid --master.endpoint"},
      {{"workers", "--master.endpoint=http://127.0.0.1:1", "--auth.keyfile=/nonexistent/key.pem"},
       "Could not load --auth.keyfile"},
      {{"masters", "--master.endpoint=http://127.0.0.1:1", "--master.cacert=/nonexistent/ca.pem"},
       "Failed to read /nonexistent/ca.pem"},
      {{"tasks", "--master.endpoint=http://127.0.0.1:1", "--master.cacert=/proc/self/cmdline"},
       "Invalid --master.cacert"},
  };
  for (const auto& c : cases) {
    // The bed must not add its own endpoint, or the first case would not miss one.
    Outcome o = Run(c.args, /*with_endpoint=*/false);
    EXPECT_EQ(o.status, 1) << c.message;
    // Not even the `Fetching` line appears, so the client is created before the progress starts.
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_THAT(o.log, HasSubstr(R"("message":")" + c.message + "\"")) << o.log;
  }
  EXPECT_EQ(peer_->RequestCount(), 0u);
}

TEST_F(GetCommand, BasicAuthenticationOnlyWithAUser) {
  peer_->On("GET", "/_api/version", Answer::JSON(200, R"({"version":"1","build":"b"})"));
  peer_->On("GET", "/_api/role", Answer::JSON(200, R"({"role":"master"})"));
  // ASSERT ends the test if the command fails, because back() below needs at least one recorded
  // request.
  ASSERT_EQ(Run({"version", "--auth.user=root", "--auth.password=pw"}).status, 0);
  // "root:pw" in standard Base64.
  EXPECT_EQ(peer_->Requests().back().Header("Authorization").value_or(""), "Basic cm9vdDpwdw==");
  peer_->ClearRequests();
  ASSERT_EQ(Run({"version"}).status, 0);
  EXPECT_FALSE(peer_->Requests().back().Header("Authorization").has_value());
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
