// Every master and worker operation: the request it sends (method, target,
// headers, body) and what it makes of the answer.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "client/testing/fake_master.h"
#include "client/client_rest_internal.h"
#include "client/status_error.h"
#include "platform/json/binding.h"

namespace vivodareze::client {
namespace {

using testing::FakeMaster;
using testing::Seen;

// Answers by path; everything else gets "{}".
std::map<std::string, std::string> Answers() {
  return {
      {"/_api/channels/prefix", R"({"prefix":"dc1-"})"},
      {"/_api/endpoints", R"({"endpoints":["http://a:1","http://b:2"]})"},
      {"/_api/leader/endpoint", R"({"endpoints":["http://leader:1"]})"},
      {"/_api/mq/channel/ch1/is-relevant", R"({"isRelevant":true})"},
      {"/_api/masters", R"({"masters":[{"id":"m1","endpoint":"http://a:1","leader":true,"version":"2"}]})"},
      {"/_api/worker", R"({"workers":[{"id":"w1","endpoint":"http://w:1"}]})"},
      {"/_api/task", R"({"tasks":[{"id":"t1","type":"send-shard"}]})"},
      {"/_api/mq/direct/channel/ch1/messages", R"({"messages":[{"offset":7,"message":{"a":1}}]})"},
      {"/_api/mq/direct/channel/exact/messages",
       R"({"messages":[{"offset":7,"message":{"b":2.50, "s":"\u003c"}},{"message":null,"offset":8}],"x":1})"},
      {"/_api/mq/direct/channel/none/messages", R"({"messages":null})"},
      // A string message keeps its escapes; a later member whose value is an
      // array makes the answer end in "]}" too.
      {"/_api/mq/direct/channel/strings/messages",
       R"( {"messages": [{"offset":3,"message":"a\"b\u00e9"}] , "later":[{"offset":4}]} )" "\n"},
      {"/_api/mq/direct/channel/badoffset/messages", R"({"messages":[{"offset":1.5,"message":{}}]})"},
      {"/_api/mq/direct/channel/notalist/messages", R"({"messages":{"offset":1}})"},
      {"/_api/mq/direct/channel/cut/messages", R"({"messages":[{"offset":1,"message":{}})"},
      // The holder's own shape, read in one pass: brackets and quotes inside
      // strings, nesting, blanks, every kind of value.
      {"/_api/mq/direct/channel/holder/messages",
       R"({"messages":[{"offset":1,"message":{"s":"}]\"{[","n":[1,{"x":[]}]}}, {"offset" : -2 ,"message":"a\"b"},)"
       R"({"offset":3,"message":true},{"offset":4,"message":null},{"offset":5,"message":[]}]})"},
      {"/_api/mq/direct/channel/utf8/messages", "{\"messages\":[{\"offset\":6,\"message\":\"\xc3\xa9\"}]}"},
      // In the holder's shape but not JSON (or not UTF-8): refused all the same.
      {"/_api/mq/direct/channel/brackets/messages", R"({"messages":[{"offset":1,"message":{"a":[}}]})"},
      {"/_api/mq/direct/channel/trailing/messages", R"({"messages":[{"offset":1,"message":1},]})"},
      {"/_api/mq/direct/channel/control/messages", "{\"messages\":[{\"offset\":1,\"message\":\"a\x01\"}]}"},
      {"/_api/mq/direct/channel/unclosed/messages", R"({"messages":[{"offset":1,"message":"a}]})"},
      {"/_api/mq/direct/channel/huge/messages", R"({"messages":[{"offset":99999999999999999999,"message":1}]})"},
      {"/_api/mq/direct/channel/backslash/messages", R"({"messages":[{"offset":1,"message":{\"a\":1}}]})"},
      {"/_api/mq/direct/channel/novalue/messages", R"({"messages":[{"offset":1,"message":}]})"},
      {"/_api/mq/direct/channel/notutf8/messages", "{\"messages\":[{\"offset\":1,\"message\":\"\xff\"}]}"},
      {"/_api/mq/config", R"({"endpoints":["http://remote:1"],"authentication":{"clientToken":"tok"},"token-ttl":5})"},
      {"/_api/mq/direct/channel/ch1/endpoint", R"({"endpoint":["http://remote:1"],"token":"tt"})"},
  };
}

// GoogleTest builds a new fixture for each test, so the request count and a handler replaced with
// SetHandler don't carry over from one test to the next.
class OpsTest : public ::testing::Test {
 protected:
  // The default handler picks the answer from the method and path alone. PUT is cut off before the
  // table is used because some paths serve two operations: GET /_api/mq/config must return a queue
  // config, while PUT on the same path gets "{}", which UpdateMessageQueue can decode.
  OpsTest()
      : master_([](const testing::TestRequest& r, const Event&) {
          // Built once, on the first request, and only read afterwards, so later requests and
          // later fixtures share the same map.
          static const auto answers = Answers();
          auto it = answers.find(r.Path());
          // PUT /_api/worker (registration) answers its own record.
          if (it == answers.end() || r.method == "PUT") return testing::TestResponse{200, "{}"};
          return testing::TestResponse{200, it->second};
        }) {}

  // The tests call master and worker operations on one object, hence the cast from the returned
  // interface to the concrete class. With fixed set, endpoint lists in certain answers are
  // replaced by the client's own list, which here is just the fake master's URL.
  std::shared_ptr<VivodaRezeClient> Client(bool fixed = false) {
    // The token and "host-9" come back in the assertions as the Authorization and
    // X-VivodaReze-Client-ID headers, so changing either here means changing them there too.
    auto c = NewVivodaRezeClient({master_.URL()}, fixed, true, {.BearerToken = "tok"}, nullptr, {"host-9"});
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return std::dynamic_pointer_cast<VivodaRezeClient>(*c);
  }

  // Clients are locals of the test bodies, so they release their references before this member is
  // destroyed.
  FakeMaster master_;
};

// Gives the expected body for requests that are compared with their own encoding. Such a case
// shows that the client sends the whole request unchanged, but not that the encoding itself is
// right; the literal bodies in the table cover that. A failed encoding marks the test as failed
// and yields an empty string.
template <class T>
std::string JSON(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Table test: each case makes one call and compares the request the fake master recorded with the
// expected method, target and body. The answers only have to decode without error here; their
// contents are checked in the next test.
TEST_F(OpsTest, EveryOperationSendsItsRequest) {
  auto c = Client();
  Context ctx = Context::Background();
  SynchronizationRequest sync_req;
  sync_req.Source = Endpoint{"https://source:8629"};
  CancelSynchronizationRequest cancel_req;
  ChecksumSynchronizationRequestOptions checksum_opts;
  // Durations are encoded as a count of nanoseconds, so 5 seconds must appear in the body as
  // 5000000000.
  checksum_opts.Timeout = seconds(5);
  OutgoingSynchronizationRequest out_req;
  out_req.ID = "target-1";
  OutgoingSynchronizeShardRequest shard_req;
  // The order matters: the first string is the control channel and the second the data channel,
  // giving {"control":"ctl","data":"dat"} in the body.
  shard_req.Channels = {"ctl", "dat"};
  SynchronizationShardStatusRequestEntry entry;
  entry.RemoteID = "r1";
  entry.Database = "db";
  UpdateIncomingSynchronizationStatusRequest update_req;
  // The one field set is the one field expected in the body, {"totalNumberOfShards":12}, so this
  // case also shows that unset fields are left out.
  update_req.TotalNumberOfShards = 12;
  UpdateMQConfigRequest mq_req;
  StartTaskRequest start_req;
  start_req.ID = "t7";

  // One row of the table. The calls return results of different types, so each is reduced to its
  // Error to fit a single function signature.
  struct Case {
    const char* name;
    // The lambdas capture the locals above by reference and run later, in the loop, so those
    // requests must stay alive and unchanged until then.
    std::function<Error()> call;
    const char* method;
    std::string target;
    std::string body;  // "" for none
  };
  // Drops the value of a result of whatever type and keeps its error, which is unset on success.
  auto E = [](auto r) { return ErrorOf(r); };
  // Targets are compared as sent, query included, so parameter order counts: the topic endpoint
  // call passes database first, but the query reads collection, database, shard. Without a
  // collection that query disappears entirely, even though a database and shard 4 were given. An
  // empty server mode, by contrast, is still sent as "server_mode=". Shard 0 is a real shard and
  // must appear in the path. In bodies, empty optional strings are omitted: RegisterWorker with
  // three empty arguments sends the endpoint alone.
  std::vector<Case> cases = {
      // MasterAPI, in slot order.
      {"CancelOutgoingSynchronization", [&] { return E(c->CancelOutgoingSynchronization(ctx, "r1", "")); }, "DELETE",
       "/_api/sync/outgoing/r1?server_mode=", ""},
      {"CancelOutgoingSynchronizationBarrier", [&] { return E(c->CancelOutgoingSynchronizationBarrier(ctx, "r1")); },
       "DELETE", "/_api/sync/outgoing/r1/barrier", ""},
      {"CancelOutgoingSynchronizeShard",
       [&] { return E(c->CancelOutgoingSynchronizeShard(ctx, "r1", "db", "col", 3)); }, "DELETE",
       "/_api/sync/outgoing/r1/database/db/collection/col/shard/3", ""},
      {"CancelSynchronization", [&] { return E(c->CancelSynchronization(ctx, cancel_req)); }, "DELETE", "/_api/sync",
       JSON(cancel_req)},
      {"CancelSynchronizationBarrier", [&] { return E(c->CancelSynchronizationBarrier(ctx)); }, "DELETE",
       "/_api/sync/barrier", ""},
      {"CancelSynchronizeShard", [&] { return E(c->CancelSynchronizeShard(ctx, "db", "col", 0)); }, "DELETE",
       "/_api/sync/database/db/collection/col/shard/0", ""},
      {"ChannelPrefix", [&] { return E(c->ChannelPrefix(ctx)); }, "GET", "/_api/channels/prefix", ""},
      {"CheckCompatibility", [&] { return E(c->CheckCompatibility(ctx, sync_req)); }, "GET",
       "/_api/sync/compatibility", JSON(sync_req)},
      {"CloneDirectMQToken", [&] { return E(c->CloneDirectMQToken(ctx, "t0")); }, "POST",
       "/_api/mq/direct/token/clone", R"({"token":"t0"})"},
      {"CommitDirectMQMessage", [&] { return E(c->CommitDirectMQMessage(ctx, "ch1", 42)); }, "POST",
       "/_api/mq/direct/channel/ch1/commit", R"({"offset":42})"},
      {"ConfigureWorker", [&] { return E(c->ConfigureWorker(ctx, "https://w:8630")); }, "POST",
       "/_api/worker/configure", R"({"endpoint":"https://w:8630"})"},
      {"CreateMessageQueueConfig", [&] { return E(c->CreateMessageQueueConfig(ctx)); }, "GET", "/_api/mq/config", ""},
      {"CreateOutgoingSynchronizationBarrier", [&] { return E(c->CreateOutgoingSynchronizationBarrier(ctx, "r1")); },
       "POST", "/_api/sync/outgoing/r1/barrier", ""},
      {"CreateSynchronizationBarrier", [&] { return E(c->CreateSynchronizationBarrier(ctx)); }, "POST",
       "/_api/sync/barrier", ""},
      {"GetChecksumIndexesSynchronization",
       [&] { return E(c->GetChecksumIndexesSynchronization(ctx, "db", "col", checksum_opts)); }, "GET",
       "/_api/sync/database/db/collection/col/indexes/checksum", R"({"timeout":5000000000})"},
      {"GetChecksumShardSynchronization",
       [&] { return E(c->GetChecksumShardSynchronization(ctx, "db", "col", 2, checksum_opts)); }, "GET",
       "/_api/sync/database/db/collection/col/shard/2/checksum", R"({"timeout":5000000000})"},
      {"GetChecksumViewSynchronization",
       [&] { return E(c->GetChecksumViewSynchronization(ctx, "db", "v1", checksum_opts)); }, "GET",
       "/_api/sync/database/db/view/v1/checksum", R"({"timeout":5000000000})"},
      {"GetClusterConfiguration", [&] { return E(c->GetClusterConfiguration(ctx)); }, "GET",
       "/_api/sync/configuration", ""},
      {"GetDataCentersInfo", [&] { return E(c->GetDataCentersInfo(ctx)); }, "GET", "/_api/sync/shards", ""},
      {"GetDirectMQMessages", [&] { return E(c->GetDirectMQMessages(ctx, "ch1")); }, "GET",
       "/_api/mq/direct/channel/ch1/messages", ""},
      {"GetDirectMQTopicEndpoint", [&] { return E(c->GetDirectMQTopicEndpoint(ctx, "ch1", "db", "col", 4)); }, "GET",
       "/_api/mq/direct/channel/ch1/endpoint?collection=col&database=db&shard=4", ""},
      {"GetDirectMQTopicEndpoint without collection",
       [&] { return E(c->GetDirectMQTopicEndpoint(ctx, "ch1", "db", "", 4)); }, "GET",
       "/_api/mq/direct/channel/ch1/endpoint", ""},
      {"GetEndpoints", [&] { return E(c->GetEndpoints(ctx, false)); }, "GET", "/_api/endpoints?internal=false", ""},
      {"GetLeaderEndpoint", [&] { return E(c->GetLeaderEndpoint(ctx)); }, "GET", "/_api/leader/endpoint", ""},
      {"GetMessageTimeout", [&] { return E(c->GetMessageTimeout(ctx)); }, "GET", "/_api/message-timeout", ""},
      {"GetSynchronizationBarrierStatus", [&] { return E(c->GetSynchronizationBarrierStatus(ctx)); }, "GET",
       "/_api/sync/barrier", ""},
      {"IsChannelRelevant", [&] { return E(c->IsChannelRelevant(ctx, "ch1")); }, "GET",
       "/_api/mq/channel/ch1/is-relevant", ""},
      {"Masters", [&] { return E(c->Masters(ctx)); }, "GET", "/_api/masters", ""},
      {"OutgoingResetShardSynchronization",
       [&] { return E(c->OutgoingResetShardSynchronization(ctx, "r1", "db", "col", 0, "ctl2", "dat2")); }, "PUT",
       "/_api/sync/outgoing/r1/database/db/collection/col/shard/0/reset",
       R"({"channels":{"control":"ctl2","data":"dat2"}})"},
      {"OutgoingSynchronization", [&] { return E(c->OutgoingSynchronization(ctx, out_req)); }, "POST",
       "/_api/sync/outgoing", JSON(out_req)},
      {"OutgoingSynchronizeShard", [&] { return E(c->OutgoingSynchronizeShard(ctx, "r1", "db", "col", 5, shard_req)); },
       "POST", "/_api/sync/outgoing/r1/database/db/collection/col/shard/5",
       R"({"channels":{"control":"ctl","data":"dat"}})"},
      {"OutgoingSynchronizeShardStatus", [&] { return E(c->OutgoingSynchronizeShardStatus(ctx, {entry})); }, "PUT",
       "/_api/sync/multiple/outgoing/status", R"({"entries":[)" + JSON(entry) + "]}"},
      {"RegisterWorker", [&] { return E(c->RegisterWorker(ctx, "https://w:8630", "", "", "")); }, "PUT",
       "/_api/worker", R"({"endpoint":"https://w:8630"})"},
      {"RegisterWorker with all fields", [&] { return E(c->RegisterWorker(ctx, "https://w:8630", "t", "h", "d")); },
       "PUT", "/_api/worker", R"({"endpoint":"https://w:8630","token":"t","HostID":"h","dbServerAffinity":"d"})"},
      {"RegisteredWorker", [&] { return E(c->RegisteredWorker(ctx, "w1")); }, "GET", "/_api/worker/w1", ""},
      {"RegisteredWorkers", [&] { return E(c->RegisteredWorkers(ctx)); }, "GET", "/_api/worker", ""},
      {"RenewDirectMQToken", [&] { return E(c->RenewDirectMQToken(ctx, "t0")); }, "POST",
       "/_api/mq/direct/token/renew", R"({"token":"t0"})"},
      {"ResetShardSynchronization", [&] { return E(c->ResetShardSynchronization(ctx, "db", "col", 0)); }, "PUT",
       "/_api/sync/database/db/collection/col/shard/0/reset", ""},
      {"SetMessageTimeout", [&] { return E(c->SetMessageTimeout(ctx, seconds(300))); }, "PUT", "/_api/message-timeout",
       R"({"messageTimeout":300000000000})"},
      {"Status short", [&] { return E(c->Status(ctx, GetSyncStatusDetailsShort)); }, "GET", "/_api/sync?details=short",
       ""},
      {"Status other", [&] { return E(c->Status(ctx, GetSyncStatusDetails("x y"))); }, "GET",
       "/_api/sync?details=x+y", ""},
      {"Synchronize", [&] { return E(c->Synchronize(ctx, sync_req)); }, "POST", "/_api/sync", JSON(sync_req)},
      {"SynchronizeShard", [&] { return E(c->SynchronizeShard(ctx, "db", "col", 1)); }, "POST",
       "/_api/sync/database/db/collection/col/shard/1", "{}"},
      {"SynchronizeShardStatus", [&] { return E(c->SynchronizeShardStatus(ctx, {entry})); }, "PUT",
       "/_api/sync/multiple/status", R"({"entries":[)" + JSON(entry) + "]}"},
      {"Task", [&] { return E(c->Task(ctx, "t1")); }, "GET", "/_api/task/id/t1", ""},
      {"TaskCompleted", [&] { return E(c->TaskCompleted(ctx, "t1", TaskCompletedRequest{})); }, "PUT",
       "/_api/task/t1/completed", "{}"},
      {"TaskCompleted with error", [&] { return E(c->TaskCompleted(ctx, "t1", TaskCompletedRequest{true})); }, "PUT",
       "/_api/task/t1/completed", R"({"error":true})"},
      {"Tasks", [&] { return E(c->Tasks(ctx)); }, "GET", "/_api/task", ""},
      {"TasksByChannel", [&] { return E(c->TasksByChannel(ctx, "ch1")); }, "GET", "/_api/task/channel/ch1", ""},
      {"UnregisterWorker", [&] { return E(c->UnregisterWorker(ctx, "w1")); }, "DELETE", "/_api/worker/w1", ""},
      {"UpdateIncomingSynchronizationStatus", [&] { return E(c->UpdateIncomingSynchronizationStatus(ctx, update_req)); },
       "PUT", "/_api/sync/status", R"({"totalNumberOfShards":12})"},
      {"UpdateMessageQueue", [&] { return E(c->UpdateMessageQueue(ctx, mq_req)); }, "PUT", "/_api/mq/config",
       JSON(mq_req)},
      // WorkerAPI, in slot order (the direct-queue pair is the masters' above).
      {"Configure", [&] { return E(c->Configure(ctx, "jwt-secret")); }, "PUT", "/_api/worker/configure",
       R"({"secret":"jwt-secret"})"},
      {"SetDirectMQTopicToken", [&] { return E(c->SetDirectMQTopicToken(ctx, "ch1", "tk", seconds(300))); }, "POST",
       "/_api/mq/direct/channel/ch1/token", R"({"token":"tk","token-ttl":300000000000})"},
      {"StartTask", [&] { return E(c->StartTask(ctx, start_req)); }, "POST", "/_api/task", JSON(start_req)},
      {"StopTask", [&] { return E(c->StopTask(ctx, "t7")); }, "DELETE", "/_api/task/t7", ""},
      // API
      {"Health", [&] { return E(c->Health(ctx)); }, "GET", "/_api/health", ""},
      {"Role", [&] { return E(c->Role(ctx)); }, "GET", "/_api/role", ""},
      {"Version", [&] { return E(c->Version(ctx)); }, "GET", "/_api/version", ""},
  };
  // The cases run in table order against one client and one server, so a request left over from an
  // earlier case is still recorded when the next one starts.
  for (const auto& tc : cases) {
    // Adds the case name to failure messages, which would otherwise all point at the same lines of
    // this loop.
    SCOPED_TRACE(tc.name);
    // Taken before the call so that the check below demands exactly one request per operation; a
    // retry or an extra lookup would make the difference 2 and fail.
    size_t before = master_.Count();
    Error err = tc.call();
    EXPECT_FALSE(err) << err.Text();
    // Fatal on purpose: if nothing was sent, Last() would describe the previous case's request and
    // the comparisons below would mislead.
    ASSERT_EQ(master_.Count(), before + 1);
    Seen s = master_.Last();
    EXPECT_EQ(s.method, tc.method);
    EXPECT_EQ(s.target, tc.target);
    // A byte comparison, so the order of members and the absence of blanks in the JSON count as
    // well. For cases without a body, the empty string demands that none was sent.
    EXPECT_EQ(s.body, tc.body);
    // These headers are expected on every case in the table, including the worker operations and
    // plain ones such as Health and Version.
    EXPECT_EQ(s.Header("X-Allow-Forward-To-Leader"), "true");
    EXPECT_EQ(s.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(s.Header("X-VivodaReze-Client-ID"), "host-9");
    // Holds for requests with a JSON body too, not just for the empty ones.
    EXPECT_FALSE(s.HasHeader("Content-Type"));
  }
}

// Reads the canned answers back through the typed results, then repeats two of the calls on a
// client with fixed endpoints to see which fields that setting replaces.
TEST_F(OpsTest, AnswersAreDecodedIntoResults) {
  auto c = Client();
  Context ctx = Context::Background();
  EXPECT_EQ(*c->ChannelPrefix(ctx), "dc1-");
  // Both endpoints must arrive in the order of the answer. The call adds internal=true to the
  // query, which the path lookup ignores.
  EXPECT_EQ(*c->GetEndpoints(ctx, true), (Endpoint{"http://a:1", "http://b:2"}));
  EXPECT_EQ(*c->GetLeaderEndpoint(ctx), Endpoint{"http://leader:1"});
  EXPECT_TRUE(*c->IsChannelRelevant(ctx, "ch1"));
  auto masters = c->Masters(ctx);
  // Stops the test on a wrong size, since front() on an empty vector is undefined behaviour.
  ASSERT_EQ(masters->size(), 1u);
  EXPECT_TRUE(masters->front().Leader);
  EXPECT_EQ(c->RegisteredWorkers(ctx)->front().ID, "w1");
  EXPECT_EQ(c->Tasks(ctx)->front().ID, "t1");
  auto msgs = c->GetDirectMQMessages(ctx, "ch1");
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ(msgs->front().Offset, 7);
  // Without "messages" the list is empty.
  auto none = c->GetDirectMQMessages(ctx, "other");
  // The channel "other" has no entry in the table, so the fake master answers "{}", and the
  // missing member must not count as an error.
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // The answer's endpoint lists are returned as sent...
  auto mq = c->CreateMessageQueueConfig(ctx);
  ASSERT_TRUE(mq.has_value()) << mq.error().Text();
  EXPECT_EQ(mq->Config.Endpoints, Endpoint{"http://remote:1"});
  // With an empty collection the request carries no query, yet the same path is looked up, so the
  // answer is the same as for the full call below.
  auto ep = c->GetDirectMQTopicEndpoint(ctx, "ch1", "", "", 0);
  EXPECT_EQ(ep->Endpoint, Endpoint{"http://remote:1"});
  // ...unless the client keeps fixed endpoints: then they are its own.
  auto fixed = Client(/*fixed=*/true);
  // Same request and same answer as before; the only difference is the client's setting, so a
  // changed list can come from nowhere else.
  mq = fixed->CreateMessageQueueConfig(ctx);
  ASSERT_TRUE(mq.has_value()) << mq.error().Text();
  EXPECT_EQ(mq->Config.Endpoints, Endpoint{master_.URL()});
  // Only the endpoints are replaced. The client token and the lifetime are still those of the
  // answer.
  EXPECT_EQ(mq->Config.Authentication.Client.ClientToken, "tok");
  // The bare 5 in the answer is 5 nanoseconds, in line with the nanosecond counts sent in
  // requests, not 5 seconds.
  EXPECT_EQ(mq->TokenTTL, Duration(5));
  ep = fixed->GetDirectMQTopicEndpoint(ctx, "ch1", "db", "col", 1);
  EXPECT_EQ(ep->Endpoint, Endpoint{master_.URL()});
  EXPECT_EQ(ep->Token, "tt");
}

// Fetched messages keep the bytes received (numbers, escapes, spacing); a
// null message is an empty one; an answer that is not the expected shape is
// an error rather than a short or empty list.
TEST_F(OpsTest, FetchedMessagesKeepTheirBytesAndBadAnswersFail) {
  // The channel name selects the canned answer, so each call below feeds the decoder a different
  // text through the same operation.
  auto c = Client();
  auto ctx = Context::Background();
  auto exact = c->GetDirectMQMessages(ctx, "exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ((*exact)[0].Offset, 7);
  EXPECT_EQ((*exact)[0].Message.text, R"({"b":2.50, "s":"\u003c"})");
  // In this entry "message" comes before "offset", so the order of the members must not matter.
  EXPECT_EQ((*exact)[1].Offset, 8);
  // The JSON null becomes an empty text, not the four characters "null".
  EXPECT_TRUE((*exact)[1].Message.text.empty());
  auto strings = c->GetDirectMQMessages(ctx, "strings");
  ASSERT_TRUE(strings.has_value()) << strings.error().Text();
  // One message is expected although the answer holds two arrays of objects with offsets: the
  // entry with offset 4 belongs to "later" and must not be taken for a message. The answer also
  // has blanks around its outer object and a newline at the end.
  ASSERT_EQ(strings->size(), 1u);
  EXPECT_EQ((*strings)[0].Offset, 3);
  EXPECT_EQ((*strings)[0].Message.text, R"("a\"b\u00e9")");
  // Here "messages" is present but null, which must give the same empty list as leaving it out.
  auto none = c->GetDirectMQMessages(ctx, "none");
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());
  auto holder = c->GetDirectMQMessages(ctx, "holder");
  ASSERT_TRUE(holder.has_value()) << holder.error().Text();
  // Offset and kept text for each entry. The first text has "}]\"{[" inside a string, so counting
  // brackets without tracking strings and escapes would end the message too early. Offset -2 shows
  // that negative values pass, and the entry with offset 4 turns null into an empty text while
  // staying in the list.
  const std::vector<std::pair<int64_t, std::string>> want{
      {1, R"({"s":"}]\"{[","n":[1,{"x":[]}]})"}, {-2, R"("a\"b")"}, {3, "true"}, {4, ""}, {5, "[]"}};
  // Must hold before the loop, which indexes the result by the expected size.
  ASSERT_EQ(holder->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*holder)[i].Offset, want[i].first) << i;
    EXPECT_EQ((*holder)[i].Message.text, want[i].second) << i;
  }
  auto utf8 = c->GetDirectMQMessages(ctx, "utf8");
  ASSERT_TRUE(utf8.has_value()) << utf8.error().Text();
  ASSERT_EQ(utf8->size(), 1u);
  // The two bytes of the character are kept as received rather than rewritten as an escape, with
  // the quotes around them.
  EXPECT_EQ(utf8->front().Message.text, "\"\xc3\xa9\"");
  // Each answer has one defect: offset 1.5 is not an integer; "messages" is an object; the closing
  // "]}" is missing; a "[" is closed by "}"; a comma follows the last entry; byte 01 stands raw in
  // a string; a string never ends; the offset exceeds the int64 maximum of 9223372036854775807;
  // backslashes stand outside a string; a value is missing; byte FF can't occur in UTF-8.
  for (const char* channel : {"badoffset", "notalist", "cut", "brackets", "trailing", "control", "unclosed", "huge",
                              "backslash", "novalue", "notutf8"}) {
    // The channel name is added to the failure message because all the answers share this one
    // assertion.
    EXPECT_FALSE(c->GetDirectMQMessages(ctx, channel).has_value()) << channel;
  }
}

// A name is data, not path syntax: whatever characters it holds, it must stay within its own
// segment and leave the segments around it in place.
TEST_F(OpsTest, NamesAreEscapedAsOnePathSegment) {
  auto c = Client();
  Context ctx = Context::Background();
  // Left as they are, the slash would start a new segment and the question mark would start the
  // query, cutting off "/messages". The escaped path has no canned answer, so the call succeeds
  // with an empty list.
  ASSERT_TRUE(c->GetDirectMQMessages(ctx, "a/b c?").has_value());
  EXPECT_EQ(master_.Last().target, "/_api/mq/direct/channel/a%2Fb%20c%3F/messages");
  ASSERT_TRUE(c->StopTask(ctx, "x/y").has_value());
  EXPECT_EQ(master_.Last().target, "/_api/task/x%2Fy");
  // Two further cases in one call. The ü becomes its UTF-8 bytes C3 BC, each escaped. The name
  // ".." has its dots escaped, as a plain ".." segment means the parent directory and could be
  // resolved away, taking "collection" with it. The blank is %20 here, while in a query it is sent
  // as "+".
  ASSERT_TRUE(c->SynchronizeShard(ctx, "db ü", "..", 0).has_value());
  EXPECT_EQ(master_.Last().target, "/_api/sync/database/db%20%C3%BC/collection/%2E%2E/shard/0");
}

// An empty name would leave an empty path segment and so address something else. The client
// therefore has to refuse the call itself, with the same kind of error that a 400 answer gives.
TEST_F(OpsTest, EmptyNamesAndIDsAreRefusedBeforeSending) {
  auto c = Client();
  Context ctx = Context::Background();
  size_t before = master_.Count();
  // All five calls run while this list is built, so the count at the end covers them together. The
  // third has a valid database but an empty collection, and the fourth an empty ID beside a
  // non-empty mode, so one empty name is enough.
  std::vector<Error> errs = {
      ErrorOf(c->StopTask(ctx, "")),
      ErrorOf(c->RegisteredWorker(ctx, "")),
      ErrorOf(c->SynchronizeShard(ctx, "db", "", 1)),
      ErrorOf(c->CancelOutgoingSynchronization(ctx, "", "readonly")),
      ErrorOf(c->GetDirectMQMessages(ctx, "")),
  };
  for (const Error& err : errs) {
    // Stops at a call that returned no error, since the code and text checks that follow need one.
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsStatusErrorWithCode(err, 400)) << err.Text();
    // Only the ending is compared, because the text before it differs with the argument that was
    // empty.
    EXPECT_TRUE(err.Text().ends_with("must not be empty: bad request")) << err.Text();
  }
  // No request may have reached the server; the 400 above was made by the client, not received.
  EXPECT_EQ(master_.Count(), before);
}

// These two operations put "failed to perform a request: " in front of the underlying error, both
// when the server refuses and when its answer can't be decoded.
TEST_F(OpsTest, TwoOperationsNameTheFailedStep) {
  auto c = Client();
  Context ctx = Context::Background();
  // Replaces the path table for the rest of this test: whatever is asked now gets a 404.
  master_.SetHandler(FakeMaster::Answer(404, R"({"error":"gone"})"));
  auto r = c->UpdateIncomingSynchronizationStatus(ctx, {});
  ASSERT_FALSE(r.has_value());
  // The part after the prefix is the "error" member of the answer's body.
  EXPECT_EQ(r.error().Text(), "failed to perform a request: gone");
  // The prefix must not hide the status: callers can still tell a 404 from other failures after
  // the error was wrapped.
  EXPECT_TRUE(IsStatusErrorWithCode(r.error(), 404));
  // UpdateMessageQueue needs an answer that decodes as sync info.
  master_.SetHandler(FakeMaster::Answer(200, "[1]"));
  // The status is now 200 and "[1]" is valid JSON, so the failure can only come from decoding an
  // array where an object is needed.
  r = c->UpdateMessageQueue(ctx, {});
  ASSERT_FALSE(r.has_value());
  // Only the start is fixed, since the decoder's own description follows it.
  EXPECT_TRUE(r.error().Text().starts_with("failed to perform a request: Failed decoding response data"))
      << r.error().Text();
}

}  // namespace
}  // namespace vivodareze::client
