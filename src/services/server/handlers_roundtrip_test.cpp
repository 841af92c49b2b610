// The REST client against this server over loopback: every operation of the
// client's master and worker interfaces reaches the same operation behind
// the server with the same arguments, and its answer comes back intact.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/client_master_api.h"
#include "client/client_rest.h"
#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "platform/json/json.h"
#include "services/server/server.h"
#include "services/server/testing/loopback_server.h"
#include "services/server/testing/recording_api.h"

namespace vivodareze::services::server {
// Named, so that its names stay apart from other tests of a batched build.
namespace roundtrip_test {

using namespace std::chrono_literals;

// The server's config and the client are both given this secret, so the two ends agree; with
// different values the calls would be refused before they reach the recorder.
constexpr char kJWTSecret[] = "roundtrip-secret";
constexpr char kWorkerBearer[] = "roundtrip-worker-token";

// Gives the JSON text by which both sides of a comparison are judged. A record that can't be
// marshalled yields its error in angle brackets, for example "<...>", which is not JSON, so the
// mismatch shows the cause in the test's output.
template <class R>
std::string J(const R& record) {
  auto text = json::Marshal(record);
  return text ? *text : "<" + text.error().Text() + ">";
}

// Makes a client for a single endpoint. The check is an EXPECT because a gtest ASSERT can't be
// used in a function that returns a value. On failure the caller gets nullptr, so each caller must
// assert the pointer before it calls Master() or Worker().
std::shared_ptr<client::API> Client(const std::string& url, client::AuthenticationConfig auth) {
  auto c = client::NewVivodaRezeClient({url}, false, true, auth, nullptr);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The result of a call whose route wraps it in a one-key record, wrapped.
template <class Wrapper, class T>
Result<std::string> Wrapped(Result<T> result) {
  // An error goes back as it is and is not wrapped. On success the value initializes the wrapper's
  // first member, so a bare list or string becomes the same one-key record that the recorder gives
  // as its answer.
  if (!result) return Failure(result.error());
  return J(Wrapper{std::move(*result)});
}

// One row of a table. The line serves twice: as the expected record of the call and as the trace
// that names the row when a check fails.
struct Call {
  std::string line;  // the call the server's master or worker sees
  // Makes the call; the result as JSON (wrapped like the route's answer),
  // "" for an operation without one.
  std::function<Result<std::string>(const Context&)> run;
};

// Runs every call, compares what arrived with what was sent and what came
// back with what was answered.
template <class Fake>
void RunCalls(Fake& fake, const std::vector<Call>& calls, std::function<std::string()> answer) {
  // One deadline covers the whole table, not each call. A call that hangs therefore ends with an
  // error after 30 seconds at the latest instead of blocking the test run.
  Context ctx = WithTimeout(Context::Background(), 30s).ctx;
  for (const Call& c : calls) {
    SCOPED_TRACE(c.line);
    // Calls from the previous row must go first, because the comparison below wants a list with
    // exactly one entry. That way a request that reaches the fake twice, or not at all, fails as
    // well as one with wrong arguments.
    fake.ClearCalls();
    auto got = c.run(ctx);
    // The result must hold a value before it is read below. A failed ASSERT leaves only this
    // function, so the remaining rows are skipped but the calling test goes on with its next
    // statements.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(fake.Calls(), std::vector<std::string>{c.line});
    // The answer is asked for after the call because it may differ from row to row: the master
    // test returns whatever the recorder answered last.
    EXPECT_EQ(*got, answer());
  }
}

TEST(RoundTrip, EveryMasterOperation) {
  auto master = std::make_shared<testing::RecordingMaster>();
  ServerConfig config;
  config.JWTSecret = kJWTSecret;
  // The test keeps its own reference to the recorder next to the server's, so it can read the
  // calls and change the answers while the server is running.
  testing::LoopbackServer srv(config, ServerDependencies{.Master = master});
  auto api = Client(srv.URL(), {.JWTSecret = kJWTSecret});
  ASSERT_TRUE(api);
  client::MasterAPI& m = api->Master();

  client::SynchronizationRequest sync;
  sync.Source = client::Endpoint{"https://source:8629"};
  sync.Force = false;
  client::CancelSynchronizationRequest cancel;
  cancel.Force = true;
  cancel.ForceTimeout = 20s;
  client::OutgoingSynchronizationRequest outgoing;
  outgoing.ID = "dc-b";
  outgoing.Target = client::Endpoint{"https://target:8629"};
  client::OutgoingSynchronizeShardRequest shard_channels;
  shard_channels.Channels.Control = "ctl";
  shard_channels.Channels.Data = "dat";
  // The client takes the bare vector, while the operation behind the server sees a record with an
  // Entries field. Both are built from the same entries, so the rows with J(status_request) prove
  // that the list is wrapped on the way and that its fields arrive unchanged.
  std::vector<client::SynchronizationShardStatusRequestEntry> entries(1);
  entries[0].RemoteID = "dc-b";
  entries[0].Database = "db";
  entries[0].Collection = "col";
  entries[0].ShardIndex = 2;
  client::SynchronizationShardStatusRequest status_request;
  status_request.Entries = entries;
  client::UpdateIncomingSynchronizationStatusRequest incoming;
  incoming.TotalNumberOfShards = 12;
  client::TaskCompletedRequest completed;
  completed.Error = true;
  client::UpdateMQConfigRequest mq_update;
  mq_update.ID = "dc-b";
  mq_update.Token = "t";
  client::ChecksumSynchronizationRequestOptions options;
  // Durations appear in the recorded lines as whole nanoseconds: 5s becomes 5000000000 in the
  // three checksum rows, and the 10min of SetMessageTimeout becomes 600000000000.
  options.Timeout = 5s;

  // The answer of a call without result, and of one whose result is the record.
  auto none = [](Result<void> r) -> Result<std::string> {
    // A failure keeps its error, so RunCalls can print it. Success becomes the empty string, which
    // must equal the recorder's last answer for an operation that returns nothing.
    if (!r) return Failure(r.error());
    return std::string();
  };
  // Marshals the record again after the client has decoded it. A field lost or altered by the
  // server's encoding or the client's decoding changes this text, so one string comparison covers
  // the whole answer.
  auto rec = [](auto r) -> Result<std::string> {
    if (!r) return Failure(r.error());
    return J(*r);
  };
  // Each expected line is the operation's name followed by its arguments, joined with "|". The
  // shard numbers differ from row to row, from 3 up to 11, so a number that belongs to another row
  // stands out. The lambdas hold the locals above by reference, so the table may only run while
  // this test's scope is alive. A new master operation needs a row here, unless it needs another
  // token like the direct queue calls below.
  const std::vector<Call> calls = {
      {"CancelOutgoingSynchronization|dc-b|readonly",
       [&](auto& ctx) { return none(m.CancelOutgoingSynchronization(ctx, "dc-b", "readonly")); }},
      {"CancelOutgoingSynchronizationBarrier|dc-b",
       [&](auto& ctx) { return none(m.CancelOutgoingSynchronizationBarrier(ctx, "dc-b")); }},
      {"CancelOutgoingSynchronizeShard|dc-b|db|col|3",
       [&](auto& ctx) { return none(m.CancelOutgoingSynchronizeShard(ctx, "dc-b", "db", "col", 3)); }},
      {"CancelSynchronization|" + J(cancel), [&](auto& ctx) { return rec(m.CancelSynchronization(ctx, cancel)); }},
      {"CancelSynchronizationBarrier", [&](auto& ctx) { return none(m.CancelSynchronizationBarrier(ctx)); }},
      {"CancelSynchronizeShard|db|col|4",
       [&](auto& ctx) { return none(m.CancelSynchronizeShard(ctx, "db", "col", 4)); }},
      {"ChannelPrefix", [&](auto& ctx) { return Wrapped<client::ChannelPrefixInfo>(m.ChannelPrefix(ctx)); }},
      {"CheckCompatibility|" + J(sync), [&](auto& ctx) { return rec(m.CheckCompatibility(ctx, sync)); }},
      {"CloneDirectMQToken|parent", [&](auto& ctx) { return rec(m.CloneDirectMQToken(ctx, "parent")); }},
      {"ConfigureWorker|https://w1:8629", [&](auto& ctx) { return rec(m.ConfigureWorker(ctx, "https://w1:8629")); }},
      {"CreateMessageQueueConfig", [&](auto& ctx) { return rec(m.CreateMessageQueueConfig(ctx)); }},
      {"CreateOutgoingSynchronizationBarrier|dc-b",
       [&](auto& ctx) { return none(m.CreateOutgoingSynchronizationBarrier(ctx, "dc-b")); }},
      {"CreateSynchronizationBarrier", [&](auto& ctx) { return none(m.CreateSynchronizationBarrier(ctx)); }},
      {"GetChecksumIndexesSynchronization|db|col|5000000000",
       [&](auto& ctx) { return rec(m.GetChecksumIndexesSynchronization(ctx, "db", "col", options)); }},
      {"GetChecksumShardSynchronization|db|col|6|5000000000",
       [&](auto& ctx) { return rec(m.GetChecksumShardSynchronization(ctx, "db", "col", 6, options)); }},
      {"GetChecksumViewSynchronization|db|v1|5000000000",
       [&](auto& ctx) { return rec(m.GetChecksumViewSynchronization(ctx, "db", "v1", options)); }},
      {"GetClusterConfiguration", [&](auto& ctx) { return rec(m.GetClusterConfiguration(ctx)); }},
      {"GetDataCentersInfo", [&](auto& ctx) { return rec(m.GetDataCentersInfo(ctx)); }},
      {"GetDirectMQTopicEndpoint|ch1|db|col|7",
       [&](auto& ctx) { return rec(m.GetDirectMQTopicEndpoint(ctx, "ch1", "db", "col", 7)); }},
      {"GetEndpoints|true", [&](auto& ctx) { return Wrapped<client::EndpointsResponse>(m.GetEndpoints(ctx, true)); }},
      {"GetLeaderEndpoint", [&](auto& ctx) { return Wrapped<client::EndpointsResponse>(m.GetLeaderEndpoint(ctx)); }},
      {"GetMessageTimeout", [&](auto& ctx) { return rec(m.GetMessageTimeout(ctx)); }},
      {"GetSynchronizationBarrierStatus", [&](auto& ctx) { return rec(m.GetSynchronizationBarrierStatus(ctx)); }},
      {"IsChannelRelevant|ch1",
       [&](auto& ctx) { return Wrapped<client::IsChannelRelevantResponse>(m.IsChannelRelevant(ctx, "ch1")); }},
      {"Masters", [&](auto& ctx) { return Wrapped<client::MastersResponse>(m.Masters(ctx)); }},
      {"OutgoingResetShardSynchronization|dc-b|db|col|8|ctl|dat",
       [&](auto& ctx) { return none(m.OutgoingResetShardSynchronization(ctx, "dc-b", "db", "col", 8, "ctl", "dat")); }},
      {"OutgoingSynchronization|" + J(outgoing),
       [&](auto& ctx) { return rec(m.OutgoingSynchronization(ctx, outgoing)); }},
      {"OutgoingSynchronizeShard|dc-b|db|col|9|" + J(shard_channels),
       [&](auto& ctx) { return none(m.OutgoingSynchronizeShard(ctx, "dc-b", "db", "col", 9, shard_channels)); }},
      {"OutgoingSynchronizeShardStatus|" + J(status_request),
       [&](auto& ctx) { return none(m.OutgoingSynchronizeShardStatus(ctx, entries)); }},
      {"RegisterWorker|https://w1:8629|tok|h1|aff",
       [&](auto& ctx) { return rec(m.RegisterWorker(ctx, "https://w1:8629", "tok", "h1", "aff")); }},
      {"RegisteredWorker|w1", [&](auto& ctx) { return rec(m.RegisteredWorker(ctx, "w1")); }},
      {"RegisteredWorkers", [&](auto& ctx) { return Wrapped<client::WorkerRegistrations>(m.RegisteredWorkers(ctx)); }},
      {"RenewDirectMQToken|old", [&](auto& ctx) { return rec(m.RenewDirectMQToken(ctx, "old")); }},
      {"ResetShardSynchronization|db|col|10",
       [&](auto& ctx) { return none(m.ResetShardSynchronization(ctx, "db", "col", 10)); }},
      {"SetMessageTimeout|600000000000", [&](auto& ctx) { return none(m.SetMessageTimeout(ctx, 10min)); }},
      {"Status|short", [&](auto& ctx) { return rec(m.Status(ctx, client::GetSyncStatusDetailsShort)); }},
      {"Synchronize|" + J(sync), [&](auto& ctx) { return none(m.Synchronize(ctx, sync)); }},
      {"SynchronizeShard|db|col|11", [&](auto& ctx) { return none(m.SynchronizeShard(ctx, "db", "col", 11)); }},
      {"SynchronizeShardStatus|" + J(status_request),
       [&](auto& ctx) { return none(m.SynchronizeShardStatus(ctx, entries)); }},
      {"Task|t1", [&](auto& ctx) { return rec(m.Task(ctx, "t1")); }},
      {"TaskCompleted|t1|" + J(completed), [&](auto& ctx) { return none(m.TaskCompleted(ctx, "t1", completed)); }},
      {"Tasks", [&](auto& ctx) { return Wrapped<client::TasksResponse>(m.Tasks(ctx)); }},
      {"TasksByChannel|ch1", [&](auto& ctx) { return Wrapped<client::TasksResponse>(m.TasksByChannel(ctx, "ch1")); }},
      {"UnregisterWorker|w1", [&](auto& ctx) { return none(m.UnregisterWorker(ctx, "w1")); }},
      {"UpdateIncomingSynchronizationStatus|" + J(incoming),
       [&](auto& ctx) { return none(m.UpdateIncomingSynchronizationStatus(ctx, incoming)); }},
      {"UpdateMessageQueue|" + J(mq_update), [&](auto& ctx) { return none(m.UpdateMessageQueue(ctx, mq_update)); }},
  };
  // LastAnswer() is read anew for each row, so the table doesn't have to repeat the answers. A row
  // compares the client's re-marshalled result with the text the recorder produced for that very
  // call.
  RunCalls(*master, calls, [&] { return master->LastAnswer(); });

  // The direct queue through the master: the caller's own token travels on.
  master->AcceptToken("queue-token");
  // This client sends the queue token as its bearer and has no JWT secret, so its requests can't
  // pass on the credentials the table used. The recorded lines end in "bearer=queue-token", which
  // shows that the token itself reaches the master.
  auto reader = Client(srv.URL(), {.BearerToken = "queue-token"});
  ASSERT_TRUE(reader);
  // A fresh deadline, since the one in RunCalls belongs to that function and was partly used up by
  // the table.
  Context ctx = WithTimeout(Context::Background(), 30s).ctx;
  auto messages = reader->Master().GetDirectMQMessages(ctx, "ch1");
  ASSERT_TRUE(messages) << messages.error().Text();
  EXPECT_EQ(master->LastCall(), "GetDirectMQMessages|ch1|bearer=queue-token");
  // The count is asserted rather than expected because the lines below index into the vector and
  // would read past the end of a shorter one.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].Offset, 7);
  EXPECT_EQ((*messages)[0].Message.text, R"({"a":1})");
  // Messages must travel as raw text. If some step parsed the number and wrote it again, 2.50
  // would come back as 2.5 and this check would fail.
  EXPECT_EQ((*messages)[1].Message.text, R"(["x",2.50])");
  ASSERT_TRUE(reader->Master().CommitDirectMQMessage(ctx, "ch1", 8));
  EXPECT_EQ(master->LastCall(), "CommitDirectMQMessage|ch1|8|bearer=queue-token");
  // The issued token also learns the masters' endpoints.
  EXPECT_TRUE(reader->Master().GetEndpoints(ctx, false));

  // A leader that is not known reaches the client as an empty list.
  master->SetAnswer("GetLeaderEndpoint", "{}");
  // This uses the first client again, the one with the JWT secret. The answer "{}" has no list in
  // it, and the client reports that as success with no endpoints. Callers must therefore test for
  // an empty list, since a successful result alone doesn't mean there is a leader.
  auto leader = m.GetLeaderEndpoint(ctx);
  ASSERT_TRUE(leader) << leader.error().Text();
  EXPECT_TRUE(leader->empty());
}

TEST(RoundTrip, EveryWorkerOperation) {
  auto worker = std::make_shared<testing::RecordingWorker>();
  // The worker's server deals with two kinds of token: its own bearer token from the config, for
  // the calls in the table, and one token for each channel, for fetch and commit. The recorder
  // must know the channel's token before the reader below uses it.
  worker->SetChannelToken("ch1", "channel-token");
  ServerConfig config;
  config.BearerToken = kWorkerBearer;
  testing::LoopbackServer srv(config, ServerDependencies{.Worker = worker});
  auto api = Client(srv.URL(), {.BearerToken = kWorkerBearer});
  ASSERT_TRUE(api);
  client::WorkerAPI& w = api->Worker();

  client::StartTaskRequest task;
  task.ID = "t1";
  task.Task.Database = "db";
  task.Task.Collection = "col";
  auto none = [](Result<void> r) -> Result<std::string> {
    if (!r) return Failure(r.error());
    return std::string();
  };
  // The order counts: StartTask must run before StopTask, because the recorder answers 404 for a
  // task it doesn't know. Configure hands over a new cluster secret, yet the same client goes on
  // working after it, since the bearer token is not touched. One minute is recorded as 60000000000
  // nanoseconds.
  const std::vector<Call> calls = {
      {"StartTask|" + J(task), [&](auto& ctx) { return none(w.StartTask(ctx, task)); }},
      {"StopTask|t1", [&](auto& ctx) { return none(w.StopTask(ctx, "t1")); }},
      {"Configure|new-secret", [&](auto& ctx) { return none(w.Configure(ctx, "new-secret")); }},
      {"SetDirectMQTopicToken|ch2|t2|60000000000",
       [&](auto& ctx) { return none(w.SetDirectMQTopicToken(ctx, "ch2", "t2", 1min)); }},
  };
  // None of the four operations returns a value, so the expected answer is a constant and the
  // recorder needn't be asked.
  RunCalls(*worker, calls, [] { return std::string(); });

  // Fetch and commit with the channel's own token.
  auto reader = Client(srv.URL(), {.BearerToken = "channel-token"});
  ASSERT_TRUE(reader);
  Context ctx = WithTimeout(Context::Background(), 30s).ctx;
  // Published before the fetch, because a fetch on an empty queue waits and then ends in a
  // deadline error instead of an empty list.
  worker->Publish("ch1", 3, R"({"doc":{"_key":"k1","n":1.50}})");
  auto messages = reader->Worker().GetDirectMQMessages(ctx, "ch1");
  ASSERT_TRUE(messages) << messages.error().Text();
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].Offset, 3);
  // The trailing zero in 1.50 is the point of this value: it survives only if the message is
  // passed through without being parsed and written again.
  EXPECT_EQ((*messages)[0].Message.text, R"({"doc":{"_key":"k1","n":1.50}})");
  ASSERT_TRUE(reader->Worker().CommitDirectMQMessage(ctx, "ch1", 3));
  EXPECT_EQ(worker->LastCall(), "CommitDirectMQMessage|ch1|3");

  // The worker's status answers reach the caller with their status.
  auto gone = w.StopTask(ctx, "t404");
  ASSERT_FALSE(gone);
  // The pair holds the status and whether the error carries one at all. The worker's 404 is turned
  // into an HTTP answer by the server and back into a status error by the client, so a caller can
  // branch on it as if the worker were local.
  EXPECT_EQ(client::IsStatusError(gone.error()), std::make_pair(404, true));
}

}  // namespace roundtrip_test
}  // namespace vivodareze::services::server
