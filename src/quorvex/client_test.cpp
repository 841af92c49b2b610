/*
 * Checks the client against a scripted connection that replays pushed answers and records requests
 * and endpoint updates, so no server is needed. Answers are pushed before the call that uses them,
 * and the recorded requests are then read by index in sending order. The background
 * synchronisation runs on a manual clock, with polling where the test has to wait for the other
 * thread.
 */
#include "quorvex/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/json/binding.h"
#include "quorvex/errors.h"
#include "quorvex/http/response.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using v2::sorveldb::shared::Version;

using testing::RecordingRequest;
using testing::ScriptedConnection;

TEST(NewClientTest, NeedsAConnectionAndAppliesAuthentication) {
  auto none = NewClient({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Connection is not set");

  auto conn = std::make_shared<ScriptedConnection>();
  auto client = NewClient({.Connection = conn, .Authentication = BasicAuthentication("root", "pw")});
  ASSERT_TRUE(client.has_value());
  auto held = std::dynamic_pointer_cast<ScriptedConnection>((*client)->Connection());
  ASSERT_NE(held, nullptr);
  // A different object shows that the client keeps what SetAuthentication returned and not the
  // connection from the config.
  EXPECT_NE(held, conn);
  EXPECT_EQ(held->auth->Get("username"), "root");
  EXPECT_EQ(conn->calls.load(), 0);  // interval 0: no synchronisation
}

TEST(SynchronizeEndpointsTest, RewritesSchemesInAnswerOrder) {
  auto conn = std::make_shared<ScriptedConnection>();
  conn->Push({200, R"({"endpoints":[{"endpoint":"tcp://10.0.0.2:8529"},{"endpoint":"ssl://10.0.0.1:8530"}]})"});
  auto client = *NewClient({.Connection = conn});
  ASSERT_TRUE(client->SynchronizeEndpoints(Context::Background()).has_value());
  ASSERT_EQ(conn->updates.size(), 1u);
  EXPECT_EQ(conn->updates[0], (std::vector<std::string>{"http://10.0.0.2:8529", "https://10.0.0.1:8530"}));
  EXPECT_EQ(conn->sent[0].Path(), "_api/cluster/endpoints");

  // The request itself succeeds here; the error comes from handing the empty list to the
  // connection. The slash in "a/b" also proves that the name is escaped.
  conn->Push({200, R"({"endpoints":[]})"});
  auto empty = client->SynchronizeEndpoints2(Context::Background(), "a/b");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "Must provide at least 1 endpoint");
  EXPECT_EQ(conn->sent[1].Path(), "_db/a%2Fb/_api/cluster/endpoints");
}

// Each case gets a fresh connection that already has an endpoint. Ignored or reported, a failed
// synchronisation must leave that endpoint in place and record no update.
TEST(SynchronizeEndpointsTest, ErrorsThatMeanTheServerCannotTellAreIgnored) {
  struct Case {
    ScriptedConnection::Answer answer;
    bool ok;
  } cases[] = {
      {{403, R"({"error":true,"code":403,"errorNum":11})"}, true},
      {{403, R"({"error":true,"code":403,"errorNum":403})"}, true},
      {{501, R"({"error":true,"code":501,"errorNum":501})"}, true},
      {{501, R"({"error":true,"code":501,"errorNum":9})"}, true},
      {{503, "service unavailable"}, true},  // no error body: error number 0
      {{503, R"({"error":true,"code":503,"errorNum":1496})"}, false},
      {{404, R"({"error":true,"code":404,"errorNum":1228})"}, false},
      {{200, "", New("connection refused")}, false},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<ScriptedConnection>();
    conn->endpoints = {"http://old:1"};
    conn->Push(c.answer);
    auto client = *NewClient({.Connection = conn});
    EXPECT_EQ(client->SynchronizeEndpoints(Context::Background()).has_value(), c.ok) << c.answer.body;
    EXPECT_TRUE(conn->updates.empty());
    EXPECT_EQ(conn->endpoints, std::vector<std::string>{"http://old:1"});
  }
}

// Tries for at least 10 seconds (5000 rounds of 2 ms) before giving up, so a slow machine does not
// fail the test while a fast one goes on at once. The condition is checked once more after the
// last sleep.
bool PollUntil(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

TEST(SynchronizeEndpointsTest, BackgroundTaskRunsAtOnceThenPerIntervalAndEndsWithTheClient) {
  ManualClock clock;
  auto conn = std::make_shared<ScriptedConnection>();
  auto client = NewClient({.Connection = conn, .SynchronizeEndpointsInterval = seconds(60), .clock = &clock});
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(PollUntil([&] { return conn->calls.load() == 1; }));
  // The clock may only move once the timer is registered. Advancing earlier would let the timer
  // start from the later time, and the second round would not come at 60 seconds.
  ASSERT_TRUE(clock.AwaitTimers(1));  // the task waits for its interval
  EXPECT_EQ(conn->Endpoints(), std::vector<std::string>{"http://x:1"});
  clock.Advance(seconds(59));
  // A real pause, because the manual clock cannot show that nothing happens: at 59 of 60 seconds a
  // request sent too early needs time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(conn->calls.load(), 1);
  clock.Advance(seconds(1));
  ASSERT_TRUE(PollUntil([&] { return conn->calls.load() == 2; }));

  // Ending the client joins its thread: no request after that.
  ASSERT_TRUE(clock.AwaitTimers(1));
  client->reset();
  int after = conn->calls.load();
  clock.Advance(seconds(600));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(conn->calls.load(), after);
  // The test's own pointer is the last one left, so both the client and the thread's copy are
  // gone.
  EXPECT_EQ(conn.use_count(), 1);  // the thread let go of the connection
}

TEST(LogLevelsTest, GetAndSet) {
  auto conn = std::make_shared<ScriptedConnection>();
  auto client = *NewClient({.Connection = conn});
  conn->Push({200, R"({"agency":"INFO","requests":"DEBUG"})"});
  // Setting the ID here and passing null options below covers both sides of the serverId
  // parameter.
  LogLevelsGetOptions opts{ServerID("PRMR-1")};
  auto levels = client->GetLogLevels(Context::Background(), &opts);
  ASSERT_TRUE(levels.has_value());
  EXPECT_EQ((*levels)["requests"], "DEBUG");
  EXPECT_EQ(conn->sent[0].query["serverId"], "PRMR-1");

  conn->Push({200, "{}"});
  ASSERT_TRUE(client->SetLogLevels(Context::Background(), {{"z", "WARN"}, {"a", "ERROR"}}, nullptr).has_value());
  EXPECT_EQ(conn->sent[1].Method(), "PUT");
  EXPECT_TRUE(conn->sent[1].query.empty());
  // The levels were given as z, a; the sorted body follows from the map's order.
  EXPECT_EQ(*conn->sent[1].bodies_.at(0).JSON(), R"({"a":"ERROR","z":"WARN"})");

  conn->Push({400, R"({"error":true,"code":400,"errorNum":10,"errorMessage":"bad level"})"});
  auto bad = client->SetLogLevels(Context::Background(), {{"a", "LOUD"}}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsInvalidRequest(bad.error()));
}

TEST(VersionInfoTest, TextWithSortedDetails) {
  VersionInfo v;
  v.Server = "sorveldb";
  v.Version = Version("3.11.2");
  EXPECT_EQ(v.String(), "sorveldb, version 3.11.2");
  // The values are raw JSON, so the string carries its own quotes, which vanish in the output.
  // Listing b before a does not show in the text either, as the lines are sorted.
  v.Details = {{"b", {"2"}}, {"a", {"\"x\""}}, {"c", {"1000000"}}, {"d", {"true"}}, {"e", {"0.5"}}};
  EXPECT_EQ(v.String(), "sorveldb, version 3.11.2\na: x\nb: 2\nc: 1e+06\nd: true\ne: 0.5");
}

}  // namespace
}  // namespace vivodareze::quorvex
