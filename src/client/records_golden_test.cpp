// Every record of the REST interface written with representative values and
// compared with its exact JSON text, then read back.
#include <gtest/gtest.h>

#include <functional>

#include "client/internal_records.h"
#include "client/status_error.h"
#include "client/sync_records.h"

namespace vivodareze::client {
namespace {

// Hides the record type behind two functions, so that cases for unrelated types fit into one
// vector and one loop can run them. The name serves to identify the case in failure messages.
struct GoldenCase {
  std::string name;
  std::function<Result<std::string>()> write;
  std::string want;
  std::function<bool(const std::string&)> reads_back;
};

// T must be copyable, comparable with == and known to both MarshalJSON and json::Unmarshal. Both
// lambdas hold their own copy of the value, so a case outlives the local it was built from, and a
// caller may change that local afterwards for the next case.
template <class T>
GoldenCase Golden(std::string name, T value, std::string want) {
  return GoldenCase{std::move(name), [value] { return MarshalJSON(value); }, std::move(want),
                    [value](const std::string& text) {
                      // A text that can't be read gives false instead of a value, so the
                      // comparison runs only on a successful result. Equality with the original
                      // catches fields that are written but lost on reading.
                      auto back = json::Unmarshal<T>(text);
                      return back.has_value() && *back == value;
                    }};
}

// For valid literals only, since the parse result is dereferenced without a check.
Timestamp Stamp(const char* text) { return *Timestamp::Parse(text); }

// The text of a Timestamp that was never set. Most records here write it out instead of leaving
// the key away, so it appears in many expected texts.
const char* const kZero = "0001-01-01T00:00:00Z";

tasks::TLSAuthentication Auth() {
  tasks::TLSAuthentication a;
  a.Client = {"CERT", "KEY", "TOKEN"};
  a.CACertificate = "CA";
  return a;
}

MessageQueueConfig MQ() { return MessageQueueConfig{Endpoint{"https://m1:8629", "https://m2:8629"}, Auth()}; }

// This string must stay above kMQJSON, which is built from it: globals in one source file are
// initialised in the order of their definition, and the other order would read a string not yet
// constructed.
const std::string kAuthJSON =
    R"({"clientCertificate":"CERT","clientKey":"KEY","clientToken":"TOKEN","caCertificate":"CA"})";
const std::string kMQJSON = R"({"endpoints":["https://m1:8629","https://m2:8629"],"authentication":)" + kAuthJSON + "}";

// The values are picked for their effect on the text. The angle brackets in the collection name
// must be escaped, the shard index 0 must still be written, and 250 milliseconds become 250000000,
// as durations are written in nanoseconds. LastDataChange stays unset and so yields the zero time.
ShardSyncInfo Shard() {
  ShardSyncInfo s;
  s.Database = "db";
  s.Collection = "c<1>";
  s.ShardIndex = 0;
  s.Status = SyncStatusRunning;
  s.StatusMessage = "ok";
  s.Delay = std::chrono::milliseconds(250);
  // The +02:00 offset and the milliseconds have to survive both directions; a stamp turned into
  // UTC would name the same instant but fail the text comparison.
  s.LastMessage = Stamp("2024-05-01T14:00:00.123+02:00");
  s.LastShardMasterChange = Stamp("2024-05-01T12:00:00Z");
  s.ShardMasterKnown = true;
  s.InSync = true;
  return s;
}

const std::string kShardJSON =
    R"({"database":"db","collection":"c\u003c1\u003e","shardIndex":0,"status":"running","status_message":"ok",)"
    R"("delay":250000000,"last_message":"2024-05-01T14:00:00.123+02:00","last_data_change":"0001-01-01T00:00:00Z",)"
    R"("last_shard_master_change":"2024-05-01T12:00:00Z","shard_master_known":true,"in_sync":true})";

std::vector<GoldenCase> SyncCases() {
  std::vector<GoldenCase> cases;
  cases.push_back(Golden("VersionInfo", VersionInfo{"1.2.3", "abc"}, R"({"version":"1.2.3","build":"abc"})"));
  cases.push_back(Golden("RoleInfo", RoleInfo{RoleWorker}, R"({"role":"worker"})"));
  // The second, empty master shows that this record writes its empty strings and false values
  // instead of dropping them.
  cases.push_back(Golden("MastersResponse",
                         MastersResponse{{MasterInfo{"a1b2c3d4", "https://m1:8629", true, "1.2.3"}, MasterInfo{}}},
                         R"({"masters":[{"id":"a1b2c3d4","endpoint":"https://m1:8629","leader":true,"version":"1.2.3"},)"
                         R"({"id":"","endpoint":"","leader":false,"version":""}]})"));
  cases.push_back(Golden("EndpointsResponse", EndpointsResponse{Endpoint{"https://m1:8629"}},
                         R"({"endpoints":["https://m1:8629"]})"));
  cases.push_back(Golden("ShardSyncInfo", Shard(), kShardJSON));
  // With nothing set, the status message, the delay and in_sync disappear, while the shard index,
  // the three times and shard_master_known remain. Which keys may vanish is a matter of each
  // field, not of its type: of two false flags, one is written and one is not.
  cases.push_back(Golden("ShardSyncInfo zero", ShardSyncInfo{},
                         std::string(R"({"database":"","collection":"","shardIndex":0,"status":"","last_message":")") +
                             kZero + R"(","last_data_change":")" + kZero + R"(","last_shard_master_change":")" +
                             kZero + R"(","shard_master_known":false})"));
  {
    SyncInfo info;
    info.Source = Endpoint{"https://src:8629"};
    info.Status = SyncStatusRunning;
    info.Shards = {Shard()};
    info.ShardsCount = 1;
    info.TotalShardsCount = 4;
    OutgoingSyncInfo out;
    out.ID = "target-1";
    out.Endpoint = Endpoint{"https://t:8629"};
    out.Status = SyncStatusInitialSync;
    out.ShardsCount = 2;
    out.ActiveBarrier = true;
    info.Outgoing = {out};
    info.CancellationAborted = true;
    // Key styles are mixed within one object, with active_barrier next to shardsCount. They are
    // part of the exchanged format, so making them uniform would break this case.
    cases.push_back(Golden("SyncInfo", info,
                           R"({"source":["https://src:8629"],"status":"running","shards":[)" + kShardJSON +
                               R"(],"shardsCount":1,"totalShardsCount":4,"outgoing":[{"id":"target-1",)"
                               R"("endpoint":["https://t:8629"],"status":"initial-sync","shardsCount":2,)"
                               R"("active_barrier":true}],"cancellationAborted":true})"));
    // The source list is kept as [] when empty, unlike the shards, the outgoing list and the
    // counts, which are left out.
    cases.push_back(Golden("SyncInfo short", SyncInfo{{}, SyncStatusInactive}, R"({"source":[],"status":"inactive"})"));
  }
  {
    SynchronizationRequest req{Endpoint{"https://src:8629"}, Auth(), false};
    cases.push_back(Golden("SynchronizationRequest", req,
                           R"({"source":["https://src:8629"],"authentication":)" + kAuthJSON + R"(,"force":false})"));
    // Force has three states. An explicit false is written, as in the case above, while an unset
    // value leaves no key, so a reader can tell "no" from "not stated". The earlier case holds its
    // own copy and isn't affected by this reset.
    req.Force.reset();
    cases.push_back(Golden("SynchronizationRequest without force", req,
                           R"({"source":["https://src:8629"],"authentication":)" + kAuthJSON + "}"));
  }
  cases.push_back(Golden("SyncCompatibility", SyncCompatibility{{"e1"}, {"w1", "w<2>"}},
                         R"({"errors":["e1"],"warnings":["w1","w\u003c2\u003e"]})"));
  cases.push_back(Golden("SyncCompatibility empty", SyncCompatibility{}, "{}"));
  // Both timeouts are plain nanosecond counts: 2 seconds give 2000000000 and 30 seconds give
  // 30000000000, which no longer fits into 32 bits.
  cases.push_back(Golden("CancelSynchronizationRequest",
                         CancelSynchronizationRequest{std::chrono::seconds(2), true, std::chrono::seconds(30),
                                                      quorvex::v2::sorveldb::shared::ServerModeReadOnly, quorvex::v2::sorveldb::shared::ServerModeDefault},
                         R"({"wait_timeout":2000000000,"force":true,"force_timeout":30000000000,)"
                         R"("target_server_mode":"readonly","source_server_mode":"default"})"));
  cases.push_back(Golden("CancelSynchronizationRequest empty", CancelSynchronizationRequest{}, "{}"));
  cases.push_back(Golden("CancelSynchronizationResponse",
                         CancelSynchronizationResponse{false, Endpoint{"https://src:8629"}, "cid", true, "note"},
                         R"({"source":["https://src:8629"],"cluster_id":"cid","cancelling":true,"message":"note"})"));
  // The in-sync count of 0 is dropped, but the read-only flag is written even when false, under a
  // key that starts with a capital. An unset source time is left out here and not written as the
  // zero time.
  cases.push_back(Golden("SynchronizationBarrierStatus", SynchronizationBarrierStatus{0, 3, false},
                         R"({"not_in_sync_shards":3,"SourceServerReadonly":false})"));
  // The fraction .5 must come back as .5, without padding to three or more digits.
  cases.push_back(Golden("SynchronizationBarrierStatus dated by the source",
                         SynchronizationBarrierStatus{3, 0, true, Stamp("2024-05-01T12:00:00.5Z")},
                         R"({"in_sync_shards":3,"SourceServerReadonly":true,"source_time":"2024-05-01T12:00:00.5Z"})"));
  cases.push_back(Golden("MessageTimeoutInfo", MessageTimeoutInfo{std::chrono::minutes(1)},
                         R"({"messageTimeout":60000000000})"));
  // A negative timeout is passed on unchanged; this layer neither rejects it nor raises it to
  // zero.
  cases.push_back(Golden("ChecksumSynchronizationRequestOptions",
                         ChecksumSynchronizationRequestOptions{std::chrono::seconds(-1)}, R"({"timeout":-1000000000})"));
  {
    ChecksumSynchronizationResponse r;
    // The calls create the database and collection entries they need and add to them when they
    // exist, so the two shard calls and the index call end up in one collection. Shard 10 precedes
    // shard 2 in the expected text, which is the order of the keys as text and not as numbers.
    r.AddShardsChecksums("db", "c", 10, {{"x"}, {"y"}});
    r.AddShardsChecksums("db", "c", 2, {{"z"}});
    r.AddIndexesChecksums("db", "c", {"i1"});
    r.AddViewChecksums("db", "v", {"v1"});
    // Indexing alone creates the entry. A database without content must still appear, as {}.
    r.Databases["empty"];
    cases.push_back(Golden("ChecksumSynchronizationResponse", r,
                           R"({"databases":{"db":{"collections":{"c":{"shards":{"10":[{"checksum":"x"},)"
                           R"({"checksum":"y"}],"2":[{"checksum":"z"}]},"indexesChecksum":["i1"]}},)"
                           R"("views":{"v":{"checksums":["v1"]}}},"empty":{}}})"));
    cases.push_back(Golden("ChecksumSynchronizationResponse empty", ChecksumSynchronizationResponse{},
                           R"({"databases":{}})"));
  }
  {
    DataCenterDatabaseResponse db;
    db.DatabaseID = "1";
    // Shard numbers are integers in the record and become string keys in the text, because JSON
    // object keys are strings.
    db.Collections["c"] = DataCenterCollectionResponse{"10", {{0, {"s1"}}, {1, {"s2"}}}};
    db.Views["v"] = {};
    // Collection _x has no shards and is written without a shards key, whereas the empty view v
    // above keeps its key with {} as its value.
    db.ExcludedCollections["_x"] = DataCenterCollectionResponse{"11", {}};
    db.Err = "partial";
    DataCenterResponse dc{{{"db", db}}, "source"};
    cases.push_back(Golden("DataCentersResponse", DataCentersResponse{{dc, DataCenterResponse{{}, "target"}}},
                           R"({"datacenters":[{"databases":{"db":{"database_id":"1","collections":{"c":{)"
                           R"("collection_id":"10","shards":{"0":{"ID":"s1"},"1":{"ID":"s2"}}}},"views":{"v":{}},)"
                           R"("excluded_collections":{"_x":{"collection_id":"11"}},"error":"partial"}},"id":"source"},)"
                           R"({"id":"target"}]})"));
    cases.push_back(Golden("DataCentersResponse empty", DataCentersResponse{}, "{}"));
  }
  {
    ClusterConfiguration cfg;
    cfg.Version.Server = "sorvel";
    cfg.Version.Version = "3.11.4";
    cfg.DBServersCount = 3;
    // The LL suffix is needed: shifting a 32-bit int by 40 bits is undefined. The result,
    // 1099511627776, also shows that the disk sizes are handled as 64-bit numbers.
    cfg.DiskSpaceTotal = 1LL << 40;
    cfg.DiskSpaceFree = 12345;
    cfg.IsCluster = true;
    cfg.MastersInfo = {MasterInfo{"id", "https://m:8629", false, "1.0"}};
    cfg.MaxUsedReplicationFactor = 2;
    cfg.MaxUsedNumberOfShards = 9;
    cfg.MaxReplicationFactor = 10;
    cfg.ForceUnipart = true;
    cases.push_back(Golden("ClusterConfiguration", cfg,
                           R"({"versionInfo":{"server":"sorvel","version":"3.11.4"},"dbServersCount":3,)"
                           R"("diskSpaceTotal":1099511627776,"diskSpaceFree":12345,"isCluster":true,"mastersInfo":[)"
                           R"({"id":"id","endpoint":"https://m:8629","leader":false,"version":"1.0"}],)"
                           R"("maxUsedReplicationFactor":2,"maxUsedNumberOfShards":9,"maxReplicationFactor":10,)"
                           R"("forceUnipart":true})"));
    // Here the zero numbers and false flags are all written, and the list of masters is [] and not
    // null. The version object stays too, although its own empty members vanish and leave {}.
    cases.push_back(Golden("ClusterConfiguration zero", ClusterConfiguration{},
                           R"({"versionInfo":{},"dbServersCount":0,"diskSpaceTotal":0,"diskSpaceFree":0,)"
                           R"("isCluster":false,"mastersInfo":[],"maxUsedReplicationFactor":0,)"
                           R"("maxUsedNumberOfShards":0,"maxReplicationFactor":0,"forceUnipart":false})"));
  }
  cases.push_back(Golden("ErrorResponse", ErrorResponse{"boom & bust"}, R"({"error":"boom \u0026 bust"})"));
  return cases;
}

std::vector<GoldenCase> InternalCases() {
  std::vector<GoldenCase> cases;
  cases.push_back(Golden("MessageQueueConfig", MQ(), kMQJSON));
  // Cutting the last character removes the closing brace, so the lifetime is appended to the same
  // object. The extended record is thus flat: it adds a key beside endpoints and authentication
  // instead of nesting them. One hour is 3600000000000 nanoseconds.
  cases.push_back(Golden("MessageQueueConfigExt", MessageQueueConfigExt{MQ(), std::chrono::hours(1)},
                         kMQJSON.substr(0, kMQJSON.size() - 1) + R"(,"token-ttl":3600000000000})"));
  cases.push_back(Golden("UpdateMQConfigRequest", UpdateMQConfigRequest{"t1", "tok", std::chrono::seconds(5)},
                         R"({"id":"t1","token":"tok","token-ttl":5000000000})"));
  {
    WorkerConfiguration cfg;
    // MarshalJSON writes secrets in clear, since the receiver needs the real values, and the text
    // must read back to an equal record. Masking belongs to the String() forms and must not move
    // into this path.
    cfg.Cluster = {{"https://c1:8529"}, "jwt", 1024, 1, 3, true};
    cfg.HTTPServer = {"WCERT", "WKEY"};
    cfg.MessageQueue.Config = MQ();
    cases.push_back(Golden("WorkerConfiguration", cfg,
                           R"({"cluster":{"endpoints":["https://c1:8529"],"jwtSecret":"jwt","maxDocumentSize":1024,)"
                           R"("min-replication-factor":1,"max-replication-factor":3,"exclude-root-user":true},)"
                           R"("httpServer":{"certificate":"WCERT","key":"WKEY"},"mq":)" + kMQJSON + "}"));
  }
  cases.push_back(Golden("ConfigureWorkerRequest", ConfigureWorkerRequest{"https://w:8729"},
                         R"({"endpoint":"https://w:8729"})"));
  cases.push_back(Golden("ConfigurationRequest", ConfigurationRequest{"jwt"}, R"({"secret":"jwt"})"));
  // One registration serves three cases: alone, in a list and as the start of the registration
  // response. Its -07:00 offset and half second have to be kept as given.
  const WorkerRegistration reg{"w1", "https://w:8729", Stamp("2024-05-01T12:00:00.5-07:00"), 42, "host-1", "PRMR-1"};
  const std::string reg_json =
      R"({"id":"w1","endpoint":"https://w:8729","expiresAt":"2024-05-01T12:00:00.5-07:00","serverID":42,)"
      R"("host":"host-1","dbServerAffinity":"PRMR-1"})";
  cases.push_back(Golden("WorkerRegistration", reg, reg_json));
  cases.push_back(Golden("WorkerRegistrations", WorkerRegistrations{{reg}}, R"({"workers":[)" + reg_json + "]}"));
  // The empty last value leaves no key. The host goes out as HostID in this request but as host in
  // the registration itself.
  cases.push_back(Golden("WorkerRegistrationRequest", WorkerRegistrationRequest{"https://w:8729", "tok", "host-1", ""},
                         R"({"endpoint":"https://w:8729","token":"tok","HostID":"host-1"})"));
  // The response continues the registration's own object with two durations, so the closing brace
  // is cut off here as well.
  cases.push_back(Golden("WorkerRegistrationResponse",
                         WorkerRegistrationResponse{reg, std::chrono::seconds(1), std::chrono::seconds(2)},
                         reg_json.substr(0, reg_json.size() - 1) +
                             R"(,"messageTimeout":1000000000,"expiresDuration":2000000000})"));
  cases.push_back(Golden("OutgoingSynchronizationRequest",
                         OutgoingSynchronizationRequest{"t1", Endpoint{"https://t:8629"}, {"inv"}, MQ()},
                         R"({"id":"t1","target":["https://t:8629"],"channels":{"inventory":"inv"},"mq-config":)" +
                             kMQJSON + "}"));
  cases.push_back(Golden("OutgoingSynchronizationResponse", OutgoingSynchronizationResponse{MQ()},
                         R"({"mq-config":)" + kMQJSON + "}"));
  // These channels list control before data, while the channels of a task, set further down, take
  // data before control. Both are filled by position with plain strings, so a mix-up would compile
  // and only the expected text would reveal it.
  cases.push_back(Golden("OutgoingSynchronizeShardRequest", OutgoingSynchronizeShardRequest{{"ctl", "dat"}},
                         R"({"channels":{"control":"ctl","data":"dat"}})"));
  SynchronizationStatus status;
  status.Status = SyncStatusFailed;
  status.LastDataChange = Stamp("2024-05-01T12:00:00+05:30");
  // Unlike ShardSyncInfo, this record writes delay and in_sync even when they are 0 and false, so
  // the two can't share one expected text.
  const std::string status_json =
      std::string(R"({"status":"failed","delay":0,"last_message":")") + kZero +
      R"(","last_data_change":"2024-05-01T12:00:00+05:30","last_shard_master_change":")" + kZero +
      R"(","shard_master_known":false,"in_sync":false})";
  cases.push_back(Golden("SynchronizationStatus", status, status_json));
  cases.push_back(Golden("SynchronizationShardStatusRequest",
                         SynchronizationShardStatusRequest{{{"t1", "db", "c", 2, status}}},
                         R"({"entries":[{"remoteID":"t1","database":"db","collection":"c","shardIndex":2,"status":)" +
                             status_json + "}]}"));
  cases.push_back(Golden("UpdateIncomingSynchronizationStatusRequest", UpdateIncomingSynchronizationStatusRequest{12},
                         R"({"totalNumberOfShards":12})"));
  tasks::TaskData task;
  task.Type = tasks::TaskTypeReceiveShard;
  // Data comes first and control second, as the expected text below shows.
  task.Channels = {"d", "c"};
  task.Database = "db";
  task.Collection = "c";
  task.ShardIndex = 1;
  const std::string task_json =
      R"({"type":"receive-shard","channels":{"data":"d","control":"c"},"database":"db","collection":"c","shardIndex":1})";
  // Here the task is a nested object under its own key, beside the assignment. The start request
  // below spreads the same fields over its top level.
  const TaskInfo info{"task-1", task, {"w1", Stamp("2024-05-01T12:00:00Z"), 2}};
  const std::string info_json = R"({"id":"task-1","task":)" + task_json +
                                R"(,"assignment":{"worker_id":"w1","created_at":"2024-05-01T12:00:00Z","counter":2}})";
  cases.push_back(Golden("TaskInfo", info, info_json));
  cases.push_back(Golden("TasksResponse", TasksResponse{{info}}, R"({"tasks":[)" + info_json + "]}"));
  cases.push_back(Golden("TasksResponse empty", TasksResponse{}, "{}"));
  // Starting at 1 and taking two characters fewer than the length strips both braces from the task
  // text, so its fields stand directly between the ID and the message queue settings.
  cases.push_back(Golden("StartTaskRequest", StartTaskRequest{"task-1", task, MQ()},
                         R"({"id":"task-1",)" + task_json.substr(1, task_json.size() - 2) +
                             R"(,"remote-mq-config":)" + kMQJSON + "}"));
  cases.push_back(Golden("TaskCompletedRequest", TaskCompletedRequest{true}, R"({"error":true})"));
  // Success is the absence of the error key, so a reader has to take {} as a completed task
  // without an error.
  cases.push_back(Golden("TaskCompletedRequest ok", TaskCompletedRequest{false}, "{}"));
  // The false value is the answer itself and so must be written, unlike the error flag above.
  cases.push_back(Golden("IsChannelRelevantResponse", IsChannelRelevantResponse{false}, R"({"isRelevant":false})"));
  cases.push_back(Golden("ChannelPrefixInfo", ChannelPrefixInfo{"dc1-"}, R"({"prefix":"dc1-"})"));
  cases.push_back(Golden("DirectMQTopicEndpoint",
                         DirectMQTopicEndpoint{Endpoint{"https://m:8629"}, "CA", "tok", std::chrono::seconds(300)},
                         R"({"endpoint":["https://m:8629"],"caCertificate":"CA","token":"tok","token-ttl":300000000000})"));
  cases.push_back(Golden("DirectMQToken", DirectMQToken{"tok", std::chrono::seconds(1)},
                         R"({"token":"tok","token-ttl":1000000000})"));
  cases.push_back(Golden("DirectMQTokenRequest", DirectMQTokenRequest{"tok"}, R"({"token":"tok"})"));
  cases.push_back(Golden("SetDirectMQTopicTokenRequest", SetDirectMQTopicTokenRequest{"tok", std::chrono::seconds(1)},
                         R"({"token":"tok","token-ttl":1000000000})"));
  cases.push_back(Golden("GetDirectMQMessagesResponse",
                         GetDirectMQMessagesResponse{{{7, {R"({"a":[1,2.50],"b":"\u003c"})"}}, {8, {}}}},
                         R"({"messages":[{"offset":7,"message":{"a":[1,2.50],"b":"\u003c"}},)"
                         R"({"offset":8,"message":null}]})"));
  cases.push_back(Golden("CommitDirectMQMessageRequest", CommitDirectMQMessageRequest{9}, R"({"offset":9})"));
  return cases;
}

TEST(RecordsGoldenTest, SyncRecords) {
  for (const GoldenCase& c : SyncCases()) {
    // A failed write ends the test at once, because there is no text to compare. A wrong text or a
    // failed read is noted and the loop goes on, so one run can list several broken records.
    auto text = c.write();
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.name;
    // Reading starts from the expected text and not from the one just written, so a fault in the
    // writer can't hide or cause a fault in the reader.
    EXPECT_TRUE(c.reads_back(c.want)) << c.name;
  }
}

TEST(RecordsGoldenTest, InternalRecords) {
  for (const GoldenCase& c : InternalCases()) {
    auto text = c.write();
    ASSERT_TRUE(text) << c.name << ": " << text.error().Text();
    EXPECT_EQ(*text, c.want) << c.name;
    EXPECT_TRUE(c.reads_back(c.want)) << c.name;
  }
}

// The writer doesn't produce null for these lists and maps, but a sender may, so the reader has to
// accept null as empty instead of failing.
TEST(RecordsGoldenTest, NullListsAndMapsReadAsEmpty) {
  auto info = json::Unmarshal<SyncInfo>(R"({"source":null,"status":"running","shards":null,"outgoing":[]})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(info->Source.IsEmpty());
  auto checksums = json::Unmarshal<ChecksumSynchronizationResponse>(R"({"databases":null})");
  ASSERT_TRUE(checksums);
  EXPECT_TRUE(checksums->Databases.empty());
  // The shard is given with the key id, while the writer uses ID, so names must match regardless
  // of case. The map key "3" has to turn into the number 3, and the many keys left out must not be
  // treated as errors.
  auto dc = json::Unmarshal<DataCentersResponse>(R"({"datacenters":[{"id":"x","databases":{"db":{"collections":{"c":{"shards":{"3":{"id":"s"}}}}}}}]})");
  ASSERT_TRUE(dc) << dc.error().Text();
  EXPECT_EQ(dc->DataCenters[0].Databases.at("db").Collections.at("c").Shards.at(3).ID, "s");
}

}  // namespace
}  // namespace vivodareze::client
