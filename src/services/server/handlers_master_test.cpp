// The master's routes, through the route table and its wrappers, onto a
// recording master: what each request calls, what it answers, and whom each
// route admits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/status_error.h"
#include "pkg/jwt/jwt.h"
#include "platform/base64/base64.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "services/server/server.h"
#include "services/server/testing/recording_api.h"
#include "services/server/testing/route_request.h"

namespace vivodareze::services::server {
// Named, so that its names stay apart from other tests of a batched build.
namespace master_routes_test {

using testing::RecordingMaster;

constexpr char kSecret[] = "master-secret";
constexpr char kMonitoring[] = "monitoring-token";
constexpr char kQueueToken[] = "issued-queue-token";

// The credentials a caller can present.
enum Credential { kJWT, kCert, kBasic, kMonitor, kQueue, kStranger, kNone };
constexpr Credential kAllCredentials[] = {kJWT, kCert, kBasic, kMonitor, kQueue, kStranger, kNone};
constexpr char kCredentialLetters[] = "JCBMQSN";

// A request as a master's route table serves it, without a network.
class MasterRoutes : public ::testing::Test {
 protected:
  MasterRoutes() {
    ServerConfig config;
    config.Role = client::RoleMaster;
    config.JWTSecret = kSecret;
    config.MonitoringBearerToken = kMonitoring;
    config.ClientCACertificate = "client CA";  // only its presence counts without TLS
    ServerDependencies deps;
    deps.Master = master_;
    deps.VerifyBasicAuth = [](std::string_view user, std::string_view password) -> Result<void> {
      if (user == "root" && password == "pw") return Ok();
      return Failure(New("wrong password"));
    };
    server_ = NewServer(config, deps);
    EXPECT_TRUE(server_->registerRoutes(router_));
    master_->AcceptToken(kQueueToken);
  }

  testing::RouteAnswer Do(std::string method, std::string target, std::string body = {}, Credential who = kJWT) {
    http::Request r = testing::NewRequest(std::move(method), target, std::move(body));
    switch (who) {
      case kJWT:
        r.headers.Add("Authorization", "Bearer " + *jwt::CreateToken("vivodareze", kSecret));
        break;
      case kCert:
        testing::WithVerifiedClientCertificate(r);
        break;
      case kBasic:
        r.headers.Add("Authorization", "Basic " + base64::Encode("root:pw"));
        break;
      case kMonitor:
        r.headers.Add("Authorization", std::string("Bearer ") + kMonitoring);
        break;
      case kQueue:
        r.headers.Add("Authorization", std::string("Bearer ") + kQueueToken);
        break;
      case kStranger:
        r.headers.Add("Authorization", "Bearer a-token-nobody-issued");
        break;
      case kNone:
        break;
    }
    return testing::Serve(router_, std::move(r));
  }

  std::shared_ptr<RecordingMaster> master_ = std::make_shared<RecordingMaster>();
  std::shared_ptr<Server> server_;
  http::Router router_;
};

// The call line of a record argument: the body as the handler decodes it.
template <class T>
std::string Rec(std::string_view body) {
  auto record = json::Unmarshal<T>(body);
  if (!record) return "<" + record.error().Text() + ">";
  return *json::Marshal(*record);
}

// What a successful route answers.
constexpr char kRecord[] = "<the operation's answer>";  // LastAnswer and a newline
constexpr char kEmpty[] = "{}\n";

struct Case {
  std::string method;
  std::string target;
  std::string body;
  std::string call;  // "" when no operation may be called
  int status;
  std::string answer;  // kRecord, kEmpty, or the exact body
  // The credentials the route admits, as letters of kCredentialLetters;
  // "-" where this case does not check them.
  std::string admits;
};

const std::string kOperators = "JCB";
const std::string kInternal = "J";
const std::string kPeers = "JC";
const std::string kAnyBearer = "JMQS";

TEST_F(MasterRoutes, EveryRouteCallsItsOperationAndAnswers) {
  const std::string shard_status =
      R"({"entries":[{"remoteID":"dc-b","database":"db","collection":"col","shardIndex":2,"status":{"status":"running","in_sync":true}}]})";
  const std::string sync_request = R"({"source":["https://b:8629"],"force":true})";
  const std::string outgoing_request = R"({"id":"dc-b","target":["https://b:8629"],"channels":{"data":"d"}})";
  const std::string channels = R"({"channels":{"control":"ctl","data":"dat"}})";
  const std::string shard = "/_api/sync/database/db/collection/col/shard/";
  const std::string outgoing_shard = "/_api/sync/outgoing/dc-b/database/db/collection/col/shard/";
  const std::string topic = "/_api/mq/direct/channel/ch1/endpoint";
  const Case cases[] = {
      // Masters, endpoints, message time-out.
      {"GET", "/_api/endpoints?internal=1", "", "GetEndpoints|true", 200, kRecord, "JCBMQ"},
      {"GET", "/_api/endpoints?internal=True", "", "GetEndpoints|true", 200, kRecord, "-"},
      {"GET", "/_api/endpoints?internal=yes", "", "GetEndpoints|false", 200, kRecord, "-"},
      {"GET", "/_api/endpoints", "", "GetEndpoints|false", 200, kRecord, "-"},
      {"GET", "/_api/leader/endpoint", "", "GetLeaderEndpoint", 200, kRecord, "JCBM"},
      {"GET", "/_api/masters", "", "Masters", 200, kRecord, "JCBQ"},
      {"GET", "/_api/message-timeout", "", "GetMessageTimeout", 200, kRecord, kOperators},
      {"PUT", "/_api/message-timeout", R"({"messageTimeout":600000000000})", "SetMessageTimeout|600000000000", 200,
       kEmpty, kOperators},
      // Incoming synchronization.
      {"GET", "/_api/sync", "", "Status|full", 200, kRecord, kOperators},
      {"GET", "/_api/sync?details=short", "", "Status|short", 200, kRecord, "-"},
      {"GET", "/_api/sync?details=SHORT", "", "Status|full", 200, kRecord, "-"},
      {"GET", "/_api/sync?details=x&details=short", "", "Status|full", 200, kRecord, "-"},
      {"POST", "/_api/sync", sync_request, "Synchronize|" + Rec<client::SynchronizationRequest>(sync_request), 200,
       kEmpty, kOperators},
      {"POST", "/_api/sync", "null", "Synchronize|" + Rec<client::SynchronizationRequest>("{}"), 200, kEmpty, "-"},
      {"POST", "/_api/sync", "", "", 400, "", "-"},
      {"GET", "/_api/sync/compatibility", sync_request,
       "CheckCompatibility|" + Rec<client::SynchronizationRequest>(sync_request), 200, kRecord, kOperators},
      {"DELETE", "/_api/sync", R"({"force":true,"force_timeout":20000000000})",
       R"(CancelSynchronization|{"force":true,"force_timeout":20000000000})", 200, kRecord, kOperators},
      {"GET", "/_api/sync/barrier", "", "GetSynchronizationBarrierStatus", 200, kRecord, kOperators},
      {"POST", "/_api/sync/barrier", "", "CreateSynchronizationBarrier", 200, kEmpty, kOperators},
      {"DELETE", "/_api/sync/barrier", "", "CancelSynchronizationBarrier", 200, kEmpty, kOperators},
      {"POST", shard + "2", "", "SynchronizeShard|db|col|2", 200, kEmpty, kInternal},
      {"DELETE", shard + "2", "", "CancelSynchronizeShard|db|col|2", 200, kEmpty, kInternal},
      {"PUT", shard + "-1/reset", "", "ResetShardSynchronization|db|col|-1", 200, kEmpty, kOperators},
      {"PUT", shard + "+7/reset", "", "ResetShardSynchronization|db|col|7", 200, kEmpty, "-"},
      {"PUT", shard + "007/reset", "", "ResetShardSynchronization|db|col|7", 200, kEmpty, "-"},
      {"PUT", shard + "abc/reset", "", "", 500, R"({"error":"ParseInt: parsing \"abc\": invalid syntax"})", "-"},
      {"PUT", shard + "9223372036854775808/reset", "", "", 500,
       R"({"error":"ParseInt: parsing \"9223372036854775808\": value out of range"})", "-"},
      {"PUT", "/_api/sync/multiple/status", shard_status,
       "SynchronizeShardStatus|" + Rec<client::SynchronizationShardStatusRequest>(shard_status), 200, kEmpty,
       kInternal},
      {"PUT", "/_api/sync/status", R"({"totalNumberOfShards":12})",
       R"(UpdateIncomingSynchronizationStatus|{"totalNumberOfShards":12})", 200, kEmpty, kInternal},
      // Outgoing synchronization.
      {"POST", "/_api/sync/outgoing", outgoing_request,
       "OutgoingSynchronization|" + Rec<client::OutgoingSynchronizationRequest>(outgoing_request), 200, kRecord,
       kPeers},
      {"DELETE", "/_api/sync/outgoing/dc-b?server_mode=readonly", "", "CancelOutgoingSynchronization|dc-b|readonly",
       200, kEmpty, kOperators},
      {"DELETE", "/_api/sync/outgoing/dc-b", "", "CancelOutgoingSynchronization|dc-b|", 200, kEmpty, "-"},
      {"POST", "/_api/sync/outgoing/dc-b/barrier", "", "CreateOutgoingSynchronizationBarrier|dc-b", 200, kEmpty,
       kPeers},
      {"DELETE", "/_api/sync/outgoing/dc-b/barrier", "", "CancelOutgoingSynchronizationBarrier|dc-b", 200, kEmpty,
       kPeers},
      {"POST", outgoing_shard + "2", channels,
       "OutgoingSynchronizeShard|dc-b|db|col|2|" + Rec<client::OutgoingSynchronizeShardRequest>(channels), 200,
       kEmpty, kPeers},
      // The shard index is read before the body: both bad is 500.
      {"POST", outgoing_shard + "x", "{", "", 500, R"({"error":"ParseInt: parsing \"x\": invalid syntax"})", "-"},
      {"POST", outgoing_shard + "2", "{", "", 400, "", "-"},
      {"DELETE", outgoing_shard + "2", "", "CancelOutgoingSynchronizeShard|dc-b|db|col|2", 200, kEmpty, kPeers},
      {"PUT", outgoing_shard + "2/reset", channels, "OutgoingResetShardSynchronization|dc-b|db|col|2|ctl|dat", 200,
       kEmpty, kPeers},
      {"PUT", "/_api/sync/multiple/outgoing/status", shard_status,
       "OutgoingSynchronizeShardStatus|" + Rec<client::SynchronizationShardStatusRequest>(shard_status), 200, kEmpty,
       kInternal},
      // Checksums: the options body is optional and never an error.
      {"GET", shard + "3/checksum", R"({"timeout":5000000000})",
       "GetChecksumShardSynchronization|db|col|3|5000000000", 200, kRecord, kOperators},
      {"GET", shard + "3/checksum", "not json", "GetChecksumShardSynchronization|db|col|3|0", 200, kRecord, "-"},
      {"GET", "/_api/sync/database/db/collection/col/indexes/checksum", "",
       "GetChecksumIndexesSynchronization|db|col|0", 200, kRecord, kOperators},
      {"GET", "/_api/sync/database/db/view/v1/checksum", "", "GetChecksumViewSynchronization|db|v1|0", 200, kRecord,
       kOperators},
      {"GET", "/_api/sync/database/db/view/v1/checksum", "{", "GetChecksumViewSynchronization|db|v1|0", 200, kRecord,
       "-"},
      {"GET", "/_api/sync/configuration", "", "GetClusterConfiguration", 200, kRecord, kOperators},
      {"GET", "/_api/sync/shards", "", "GetDataCentersInfo", 200, kRecord, kOperators},
      // Workers and tasks.
      {"POST", "/_api/worker/configure", R"({"endpoint":"https://w1:8629"})", "ConfigureWorker|https://w1:8629", 200,
       kRecord, kInternal},
      {"PUT", "/_api/worker", R"({"endpoint":"https://w1:8629","token":"tok","HostID":"h1","dbServerAffinity":"a"})",
       "RegisterWorker|https://w1:8629|tok|h1|a", 200, kRecord, kInternal},
      {"GET", "/_api/worker", "", "RegisteredWorkers", 200, kRecord, kOperators},
      {"GET", "/_api/worker/w1", "", "RegisteredWorker|w1", 200, kRecord, kOperators},
      {"DELETE", "/_api/worker/w1", "", "UnregisterWorker|w1", 200, kEmpty, kInternal},
      {"GET", "/_api/task", "", "Tasks", 200, kRecord, kOperators},
      {"GET", "/_api/task/id/t1", "", "Task|t1", 200, kRecord, kOperators},
      {"GET", "/_api/task/channel/ch1", "", "TasksByChannel|ch1", 200, kRecord, kOperators},
      {"PUT", "/_api/task/t1/completed", R"({"error":true})", R"(TaskCompleted|t1|{"error":true})", 200, kEmpty,
       kInternal},
      // Message queue, channels and direct-queue tokens.
      {"GET", "/_api/channels/prefix", "", "ChannelPrefix", 200, kRecord, kPeers},
      {"GET", "/_api/mq/config", "", "CreateMessageQueueConfig", 200, kRecord, kPeers},
      {"PUT", "/_api/mq/config", R"({"id":"dc-b","token":"t"})", "UpdateMessageQueue|" +
       Rec<client::UpdateMQConfigRequest>(R"({"id":"dc-b","token":"t"})"), 200, "{}", kPeers},
      {"GET", "/_api/mq/channel/ch1/is-relevant", "", "IsChannelRelevant|ch1", 200, kRecord, kInternal},
      {"GET", topic, "", "GetDirectMQTopicEndpoint|ch1|||0", 200, kRecord, "JCMQS"},
      {"GET", topic + "?database=d&collection=c", "", "GetDirectMQTopicEndpoint|ch1|||0", 200, kRecord, "-"},
      {"GET", topic + "?shard=3&database=d&collection=c", "", "GetDirectMQTopicEndpoint|ch1|d|c|3", 200, kRecord,
       "-"},
      {"GET", topic + "?shard=3&database=&collection=", "", "GetDirectMQTopicEndpoint|ch1|||3", 200, kRecord, "-"},
      {"GET", topic + "?shard=abc", "", "", 400,
       R"({"error":"shard value \"abc\" should be a number \u003e= 0: bad request"})", "-"},
      {"GET", topic + "?shard=-1", "", "", 400,
       R"({"error":"shard value \"-1\" should be a number \u003e= 0: bad request"})", "-"},
      {"GET", topic + "?shard=1.5", "", "", 400,
       R"({"error":"shard value \"1.5\" should be a number \u003e= 0: bad request"})", "-"},
      {"GET", topic + "?shard=3", "", "", 400, R"({"error":"database param must be provided: bad request"})", "-"},
      {"GET", topic + "?shard=3&database=d", "", "", 400,
       R"({"error":"collection param must be provided: bad request"})", "-"},
      {"POST", "/_api/mq/direct/token/renew", R"({"token":"old"})", "RenewDirectMQToken|old", 200, kRecord,
       kAnyBearer},
      {"POST", "/_api/mq/direct/token/clone", R"({"token":"old"})", "CloneDirectMQToken|old", 200, kRecord,
       kAnyBearer},
      {"POST", "/_api/mq/direct/channel/ch1/commit", R"({"offset":9})", "CommitDirectMQMessage|ch1|9|bearer=" +
       std::string(kQueueToken), 200, kEmpty, kAnyBearer},
      {"GET", "/_api/mq/direct/channel/ch1/messages", "", "GetDirectMQMessages|ch1|bearer=" + std::string(kQueueToken),
       200, R"({"messages":[{"offset":7,"message":{"a":1}},{"offset":8,"message":["x",2.50]}]})" "\n", kAnyBearer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    master_->ClearCalls();
    // The direct-queue routes pass the caller's own token on.
    Credential who = c.call.find("bearer=") != std::string::npos ? kQueue : kJWT;
    testing::RouteAnswer got = Do(c.method, c.target, c.body, who);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.content_type, "application/json");
    if (c.call.empty()) {
      EXPECT_TRUE(master_->Calls().empty()) << master_->LastCall();
    } else {
      EXPECT_EQ(master_->Calls(), std::vector<std::string>{c.call});
    }
    if (c.answer == kRecord) {
      EXPECT_FALSE(master_->LastAnswer().empty());
      EXPECT_EQ(got.body, master_->LastAnswer() + "\n");
    } else if (c.status == 400 && c.answer.empty()) {
      EXPECT_TRUE(got.body.starts_with(R"({"error":"Cannot parse request body: )")) << got.body;
      EXPECT_TRUE(got.body.ends_with(R"(: bad request"})")) << got.body;
    } else {
      EXPECT_EQ(got.body, c.answer);
    }
    if (c.admits == "-") continue;
    for (Credential cred : kAllCredentials) {
      const char letter = kCredentialLetters[cred];
      master_->ClearCalls();
      testing::RouteAnswer checked = Do(c.method, c.target, c.body, cred);
      if (c.admits.find(letter) != std::string::npos) {
        EXPECT_NE(checked.status, 401) << "refused " << letter << ": " << checked.body;
      } else {
        EXPECT_EQ(checked.status, 401) << "admitted " << letter;
        EXPECT_TRUE(checked.body.ends_with(R"(: unauthorized"})")) << checked.body;
        EXPECT_TRUE(master_->Calls().empty()) << "called with " << letter;
      }
    }
  }
}

TEST_F(MasterRoutes, AnswersWithoutAValue) {
  // No leader known: the key is there and holds null.
  master_->SetAnswer("GetLeaderEndpoint", "{}");
  testing::RouteAnswer leader = Do("GET", "/_api/leader/endpoint");
  EXPECT_EQ(leader.status, 200);
  EXPECT_EQ(leader.body, "{\"endpoints\":null}\n");

  // One route answers no value at all, the others an empty record.
  EXPECT_EQ(Do("PUT", "/_api/mq/config", "{}").body, "{}");
  EXPECT_EQ(Do("POST", "/_api/sync/barrier").body, "{}\n");

  // An empty fetch never reaches a client as a list without messages: the
  // record leaves the key out.
  master_->SetMessages({});
  EXPECT_EQ(Do("GET", "/_api/mq/direct/channel/ch1/messages", "", kQueue).body, "{}\n");
}

TEST_F(MasterRoutes, OperationErrorsPassThroughWithTheirStatus) {
  auto cancelled = WithCancel(Context::Background());
  cancelled.cancel();
  struct ErrorCase {
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {WithMessage(WithMessage(client::NewStatusError(412, "no synchronization is configured"), "inner"), "outer"),
       412, R"({"error":"outer: inner: no synchronization is configured"})"},
      {WithMessage(client::ServiceUnavailableError, "request forwarding to leader is not allowed"), 503,
       R"({"error":"request forwarding to leader is not allowed: service unavailable"})"},
      // The worker's refusal, as the master's proxy got it.
      {client::NewStatusError(401, "Invalid token: unauthorized"), 401, R"({"error":"Invalid token: unauthorized"})"},
      {WithMessage(ErrDeadlineExceeded, "fetch"), 408, R"({"error":"fetch: context deadline exceeded"})"},
      {cancelled.ctx.Err(), 500, R"({"error":"context canceled: context canceled"})"},
      {New("boom"), 500, R"({"error":"boom"})"},
  };
  for (const auto& c : cases) {
    master_->Fail("*", c.err);
    for (auto [method, target, who] : {std::tuple{"GET", "/_api/sync", kJWT},
                                       std::tuple{"PUT", "/_api/sync/database/d/collection/c/shard/1/reset", kJWT},
                                       std::tuple{"GET", "/_api/mq/direct/channel/ch1/messages", kQueue}}) {
      testing::RouteAnswer got = Do(method, target, "", who);
      EXPECT_EQ(got.status, c.status) << target;
      EXPECT_EQ(got.body, c.body) << target;
    }
  }
}

// Readers of the direct queue learn where the masters are only with a token
// the masters issued; other callers of these routes keep their ways in.
TEST_F(MasterRoutes, MasterListsAdmitOnlyIssuedQueueTokens) {
  for (const char* path : {"/_api/endpoints", "/_api/masters"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Do("GET", path, "", kQueue).status, 200);
    EXPECT_EQ(Do("GET", path, "", kJWT).status, 200);
    master_->ClearCalls();
    testing::RouteAnswer stranger = Do("GET", path, "", kStranger);
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body, R"({"error":"Invalid token: unauthorized"})");
    EXPECT_TRUE(master_->Calls().empty());
  }
}

TEST_F(MasterRoutes, MethodsRedirectsAndPathsOfOtherProcesses) {
  // The path exists for GET here; on a worker the same request starts a task.
  testing::RouteAnswer post_task = Do("POST", "/_api/task", "{}");
  EXPECT_EQ(post_task.status, 405);
  EXPECT_EQ(post_task.headers.Get("Allow"), "GET, OPTIONS");
  testing::RouteAnswer slash = Do("GET", "/_api/masters/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.Get("Location"), "/_api/masters");
  testing::RouteAnswer capitals = Do("PUT", "/_API/Message-Timeout", R"({"messageTimeout":1})");
  EXPECT_EQ(capitals.status, 307);
  EXPECT_EQ(capitals.headers.Get("Location"), "/_api/message-timeout");
  // The worker's own routes are not served by a master.
  EXPECT_EQ(Do("POST", "/_api/mq/direct/channel/ch1/token", R"({"token":"x"})").status, 404);
  EXPECT_EQ(Do("DELETE", "/_api/task/t1").status, 404);
  EXPECT_TRUE(master_->Calls().empty());
}

}  // namespace master_routes_test
}  // namespace vivodareze::services::server
