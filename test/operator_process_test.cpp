// Operator commands as operators run them: the built program against a fake
// master on 127.0.0.1, standard output not a terminal.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/httpclient/testing/fake_peer.h"
#include "testing/child.h"

namespace {

using ::testing::HasSubstr;
using vivodareze::httpclient::testing::Answer;
using vivodareze::httpclient::testing::FakePeer;
using vivodareze::testing::Child;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome RunProgram(const std::vector<std::string>& args) {
  Child child(VZ_BINARY, args);
  auto status = child.Wait();
  EXPECT_TRUE(status.has_value()) << "the program did not end";
  // The -2 stands for a program that did not end; it matches neither 0 nor 1, so a test's own
  // status check fails as well.
  return {status.value_or(-2), child.out(), child.err()};
}

// The progress line's time stamp replaced by "<time>".
std::string MaskStamps(const std::string& out) {
  // Multiline lets ^ match at the start of each line. Both Z and an offset such as +02:00 are
  // matched, so the machine's time zone does not matter.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )", std::regex::multiline);
  return std::regex_replace(out, stamp, "<time> ");
}

class OperatorProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = FakePeer::Start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use peer_
    // without checking it.
    ASSERT_TRUE(p) << p.error().Text();
    peer_ = std::move(*p);
    // The peer names itself as the only endpoint, so a client that asks for the list comes back to
    // it.
    peer_->On("GET", "/_api/endpoints", Answer::JSON(200, R"({"endpoints":[")" + peer_->URL() + R"("]})"));
  }
  std::unique_ptr<FakePeer> peer_;
};

TEST_F(OperatorProcess, GetMastersPrintsATable) {
  // m2 comes first here but last in the expected table, so the order of the answer is not simply
  // kept.
  peer_->On("GET", "/_api/masters", Answer::JSON(200, R"({"masters":[
      {"id":"m2","endpoint":"https://m2:8629","leader":false,"version":"1"},
      {"id":"m1","endpoint":"https://m1:8629","leader":true,"version":"1"}]})"));
  Outcome o = RunProgram({"get", "masters", "--master.endpoint", peer_->URL()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(MaskStamps(o.out),
            "<time> Fetching masters\n"
            "Endpoint         State\n"
            "https://m1:8629  leader\n"
            "https://m2:8629  follower\n");
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos) << "no cursor movement off a terminal";
}

TEST_F(OperatorProcess, GetStatusFromTheEnvironment) {
  // The value is in nanoseconds: 3600000000000 / 1000000000 = 3600 s, which the expected output
  // shows as 1h0m0s.
  peer_->On("GET", "/_api/message-timeout", Answer::JSON(200, R"({"messageTimeout":3600000000000})"));
  peer_->On("GET", "/_api/sync", Answer::JSON(200, R"({"source":[],"status":"inactive"})"));
  peer_->On("GET", "/_api/sync/shards", Answer::JSON(200, R"({"datacenters":[{"id":"source"}]})"));
  // No endpoint flag is given, so the address has to come from the environment variable.
  // RunProgram passes no environment, hence the direct use of Child.
  Child child(VZ_BINARY, {"get", "status", "-v"}, {{"VIVODAREZE_MASTER_ENDPOINT", peer_->URL()}});
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << child.err();
  EXPECT_EQ(MaskStamps(child.out()),
            "<time> Fetching status\n"
            "Incoming\n"
            "Status:  inactive\n"
            "\n"
            "Outgoing\n"
            "None\n"
            "\n"
            "Details\n"
            "Message timeout  1h0m0s\n");
}

TEST_F(OperatorProcess, FailuresEndWithStatusOne) {
  // Needed by the last case only; the other two end on their endpoint setting.
  peer_->On("GET", "/_api/version", Answer::JSON(401, R"({"error":"unauthorized"})"));
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
  };
  // By URL syntax localhost:8629 is a scheme localhost with the path 8629, which leaves no host;
  // the check after the loop expects that reason.
  const Case cases[] = {
      {{"get", "status", "--master.endpoint", "localhost:8629"}, "Invalid --master.endpoint"},
      {{"get", "workers"}, "Missing --master.endpoint"},
      {{"get", "version", "--master.endpoint", peer_->URL()}, "Version, Role request failed"},
  };
  for (const auto& c : cases) {
    Outcome o = RunProgram(c.args);
    EXPECT_EQ(o.status, 1) << c.fatal;
    EXPECT_THAT(o.err, HasSubstr(c.fatal));
    // A case may fail before or after the progress line is printed, so both outputs are accepted.
    EXPECT_THAT(MaskStamps(o.out), ::testing::AnyOf("", "<time> Fetching info\n")) << c.fatal;
  }
  // The rejected endpoint is named with its reason.
  EXPECT_THAT(RunProgram({"get", "status", "--master.endpoint", "localhost:8629"}).err,
              HasSubstr("Endpoint 'localhost:8629' is missing a host"));
}

TEST_F(OperatorProcess, AnInterruptedBarrierLockRemovesTheBarrier) {
  peer_->On("POST", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  peer_->On("DELETE", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  // Two shards stay out of sync in every answer, so the program keeps polling until the signal
  // ends it.
  peer_->On("GET", "/_api/sync/barrier", Answer::JSON(200, R"({"in_sync_shards":1,"not_in_sync_shards":2,)"
                                                           R"("SourceServerReadonly":true})"));
  Child child(VZ_BINARY, {"barrier", "lock", "--master.endpoint", peer_->URL()});
  ASSERT_TRUE(child.WaitForOutput("Waiting for collections to be in sync.\n"));
  // Interrupted while it polls: once it has asked twice.
  for (int i = 0; i < 300 && peer_->RequestsTo("GET", "/_api/sync/barrier").size() < 2; ++i) child.ReadFor(100);
  // The loop above also ends after 300 reads, so the count is checked again before the signal is
  // sent.
  ASSERT_GE(peer_->RequestsTo("GET", "/_api/sync/barrier").size(), 2u);
  child.Signal(SIGINT);
  auto status = child.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1) << child.err();
  EXPECT_THAT(child.out(), HasSubstr("Remove synchronization barrier.\n"));
  EXPECT_THAT(child.out(), ::testing::Not(HasSubstr("All collections are now in sync")));
  EXPECT_THAT(child.err(), HasSubstr("Failed to check in-sync status."));
  EXPECT_THAT(child.err(), HasSubstr("caused by signal 2 (interrupt)"));
  // The fake peer would answer further removals too, so their number is checked here.
  EXPECT_EQ(peer_->RequestsTo("DELETE", "/_api/sync/barrier").size(), 1u);
}

TEST_F(OperatorProcess, AShardFilterMustBeANumber) {
  Outcome o = RunProgram({"get", "tasks", "--master.endpoint", peer_->URL(), "--shard", "one"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Error: "));
  // The filter is refused before anything is sent, even a request for the endpoints.
  EXPECT_EQ(peer_->RequestCount(), 0u);
}

}  // namespace
