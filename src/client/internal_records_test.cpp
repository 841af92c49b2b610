/*
 * Exercises the configuration, registration, task and status records through their validation,
 * defaults, expiry, equality and masked text. Most tests walk a local table of cases in which an
 * empty error text stands for a record that must pass. InternalMQ() returns a new message queue
 * configuration by value, so a test can alter one copy and compare it with a fresh one. The same
 * marker texts, such as MQKEY and MQTOKEN, return in the last test, which searches the printable
 * form of the secret-bearing records for them. No state is shared between the tests.
 */
#include "client/internal_records.h"

#include <gtest/gtest.h>

#include "client/sync_records.h"

namespace vivodareze::client {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

MessageQueueConfig InternalMQ() {
  MessageQueueConfig c;
  c.Endpoints = Endpoint{"https://m1:8629", "https://m2:8629"};
  c.Authentication.Client = {"MQCERT", "MQKEY", "MQTOKEN"};
  c.Authentication.CACertificate = "MQCA";
  return c;
}

// A zero record must fail validation first and pass once SetDefaults() has run, so code that takes
// in a partly filled configuration has to call the two in the order SetDefaults(), Validate(). The
// default maximum is the largest signed 32-bit value, in effect no limit.
TEST(WorkerConfigurationTest, DefaultsAndValidation) {
  WorkerConfiguration zero;
  auto first = zero.Validate();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "MinReplicationFactor must be >= 1");
  zero.SetDefaults();
  EXPECT_EQ(zero.Cluster.MinReplicationFactor, 1);
  EXPECT_EQ(zero.Cluster.MaxReplicationFactor, 2147483647);
  EXPECT_TRUE(zero.Validate());

  struct Case {
    int64_t min, max;
    std::string error;
  };
  // The cases pin down the order of the checks as well as their limits. With {1, 0} the maximum is
  // both below 1 and below the minimum, and the message about 1 has to win. Equal values such as
  // {2, 2} are valid.
  const Case cases[] = {
      {1, 0, "MaxReplicationFactor must be >= 1"},
      {3, 2, "MaxReplicationFactor must be >= MinReplicationFactor"},
      {2, 2, ""},
      {-1, 5, "MinReplicationFactor must be >= 1"},
  };
  for (const Case& c : cases) {
    WorkerConfiguration cfg;
    cfg.Cluster.MinReplicationFactor = c.min;
    cfg.Cluster.MaxReplicationFactor = c.max;
    auto r = cfg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Defaults fill in zero values and don't repair bad ones: 3 and 2 stay as they are, although
  // Validate() rejects that pair in the table above.
  WorkerConfiguration set;
  set.Cluster.MinReplicationFactor = 3;
  set.Cluster.MaxReplicationFactor = 2;
  set.SetDefaults();
  EXPECT_EQ(set.Cluster.MinReplicationFactor, 3);
  EXPECT_EQ(set.Cluster.MaxReplicationFactor, 2);
}

TEST(WorkerConfigurationTest, AsMaskedStringHidesSecretsAndCertificates) {
  WorkerConfiguration cfg;
  // The JWT secret is empty and the last flag is false, so neither key turns up in the expected
  // text below. An empty secret is left out there, not masked.
  cfg.Cluster = {{"https://c1:8529"}, "", 1024, 1, 3, false};
  cfg.HTTPServer = {"WCERT", "WKEY"};
  cfg.MessageQueue.Config = InternalMQ();
  // Taken before the masked text is made, so that masking done in place on the record would show
  // up in the later comparison.
  const std::string original = *MarshalJSON(cfg);
  const std::string masked = cfg.AsMaskedString();
  EXPECT_EQ(masked,
            R"({"cluster":{"endpoints":["https://c1:8529"],"maxDocumentSize":1024,"min-replication-factor":1,)"
            R"("max-replication-factor":3},"httpServer":{"certificate":"\u003cmasked\u003e",)"
            R"("key":"\u003cmasked\u003e"},"mq":{"endpoints":["https://m1:8629","https://m2:8629"],)"
            R"("authentication":{"clientCertificate":"\u003cmasked\u003e","clientKey":"\u003cmasked\u003e",)"
            R"("clientToken":"\u003cmasked\u003e","caCertificate":"\u003cmasked\u003e"}}})");
  EXPECT_EQ(*MarshalJSON(cfg), original);  // the record itself is unchanged
  cfg.Cluster.JWTSecret = "JWT";
  EXPECT_NE(cfg.String().find(R"("jwtSecret":"\u003cmasked\u003e")"), std::string::npos);
  // The upper-case text with its closing quote matches the end of a JSON value and can't match the
  // key jwtSecret.
  EXPECT_EQ(cfg.String().find("JWT\""), std::string::npos);
}

TEST(WorkerRegistrationTest, ValidateAndExpiry) {
  struct Case {
    WorkerRegistration reg;
    std::string error;
  };
  // Checks run in the order ID, endpoint, server ID, and the first failure is reported: the record
  // with all three unset yields "ID empty". A server ID of 0 counts as not set.
  const Case cases[] = {
      {{"", "https://w:1", {}, 1}, "ID empty"},
      {{"w", "", {}, 1}, "Endpoint empty"},
      {{"w", "https://w:1", {}, 0}, "ServerID == 0"},
      {{"", "", {}, 0}, "ID empty"},
      {{"w", "https://w:1", {}, 7}, ""},
  };
  for (const Case& c : cases) {
    auto r = c.reg.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  const Time now = Time(seconds(1'700'000'000));
  WorkerRegistrationResponse resp;
  // The stamp carries a zone offset of one hour, which must not move the expiry, since instants
  // are compared. The limit itself still counts as valid: at 10 seconds the registration holds, at
  // 11 it has expired.
  resp.Registration.ExpiresAt = record::Timestamp::FromTime(now + seconds(10), 3600);
  EXPECT_FALSE(resp.IsExpired(now));
  EXPECT_FALSE(resp.IsExpired(now + seconds(10)));
  EXPECT_TRUE(resp.IsExpired(now + seconds(11)));
  EXPECT_TRUE(WorkerRegistration{}.IsExpired(now));  // never set: long expired
  // Only the expiry was filled in, so the ID is still empty and validation of the response must
  // fail on its registration.
  EXPECT_FALSE(resp.Validate());
}

TEST(MessageQueueConfigTest, Equals) {
  struct Case {
    std::string name;
    std::function<void(MessageQueueConfig&)> change;
    bool equal;
  };
  // Endpoints are compared by position and as plain text, so a swapped pair or an added slash
  // makes a different configuration. A changed token, key or CA certificate does so too.
  const Case cases[] = {
      {"same", [](MessageQueueConfig&) {}, true},
      {"other order", [](MessageQueueConfig& c) { std::swap(c.Endpoints[0], c.Endpoints[1]); }, false},
      {"trailing slash", [](MessageQueueConfig& c) { c.Endpoints[0] += "/"; }, false},
      {"client token", [](MessageQueueConfig& c) { c.Authentication.Client.ClientToken = "x"; }, false},
      {"client key", [](MessageQueueConfig& c) { c.Authentication.Client.ClientKey = "x"; }, false},
      {"CA", [](MessageQueueConfig& c) { c.Authentication.CACertificate = "x"; }, false},
  };
  for (const Case& c : cases) {
    MessageQueueConfig other = InternalMQ();
    c.change(other);
    EXPECT_EQ(InternalMQ().Equals(other), c.equal) << c.name;
  }
  // The two differ in the token lifetime, 1 against 2 seconds, and still count as equal. A new
  // lifetime alone is therefore not seen as a change of configuration.
  MessageQueueConfigExt a{InternalMQ(), seconds(1)};
  MessageQueueConfigExt b{InternalMQ(), seconds(2)};
  EXPECT_TRUE(a.Equals(b.Clone()));
  WorkerMessageQueueConfiguration w{InternalMQ()};
  EXPECT_TRUE(w.Equals(InternalMQ()));
  MessageQueueConfig clone = InternalMQ().Clone();
  clone.Endpoints.push_back("https://m3:1");
  EXPECT_EQ(InternalMQ().Endpoints.size(), 2u);
}

TEST(StatusReportTest, SignificantDelayDiff) {
  struct Case {
    Duration delay, base;
    bool significant;
  };
  // The difference is measured against the base, with the limit at a tenth of it. Against 100
  // seconds, 90 and 110 are exactly a tenth away and not significant, while 89 and 111 are. With a
  // base of zero even one nanosecond is significant, but zero against zero is not.
  const Case cases[] = {
      {nanoseconds(0), nanoseconds(0), false}, {nanoseconds(1), nanoseconds(0), true},
      {seconds(95), seconds(100), false},      {seconds(89), seconds(100), true},
      {seconds(111), seconds(100), true},      {seconds(110), seconds(100), false},
      {seconds(90), seconds(100), false},      {seconds(0), seconds(100), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSignificantDelayDiff(c.delay, c.base), c.significant) << c.delay.count() << " vs " << c.base.count();
  }
}

TEST(StatusReportTest, IsSame) {
  SynchronizationStatus a;
  a.Status = SyncStatusRunning;
  a.Delay = seconds(100);
  a.LastMessage = *record::Timestamp::Parse("2024-05-01T12:00:00Z");
  SynchronizationStatus b = a;
  // 105 against 100 seconds is within the tolerance for delays, so the two reports count as the
  // same. The other fields changed below have no such tolerance.
  b.Delay = seconds(105);
  EXPECT_TRUE(a.IsSame(b));
  b.InSync = true;
  EXPECT_FALSE(a.IsSame(b));
  SynchronizationStatus zone = a;
  zone.LastMessage = a.LastMessage.In(3600);  // the same instant in another zone
  EXPECT_FALSE(a.IsSame(zone));
  SynchronizationStatus empty_status = a;
  empty_status.Status = "";
  EXPECT_FALSE(a.IsSame(empty_status));  // statuses are not normalised here
  // Apart from the status both records are at their defaults. An empty status and the inactive one
  // differ here, so a caller that wants them treated alike has to convert one before comparing.
  SynchronizationStatus inactive_a, inactive_b;
  inactive_a.Status = "";
  inactive_b.Status = SyncStatusInactive;
  EXPECT_FALSE(inactive_a.IsSame(inactive_b));
}

TEST(TaskRecordsTest, AssignmentAndChannels) {
  TaskInfo info;
  // A creation time and a counter don't make an assignment; the worker ID alone decides, as the
  // two checks around its setting show.
  info.Assignment.CreatedAt = *record::Timestamp::Parse("2024-05-01T12:00:00Z");
  info.Assignment.Counter = 3;
  EXPECT_FALSE(info.IsAssigned());
  info.Assignment.WorkerID = "w1";
  EXPECT_TRUE(info.IsAssigned());
  EXPECT_TRUE((Channels{"c", "d"}).IsEqual(Channels{"c", "d"}));
  EXPECT_FALSE((Channels{"c", "d"}).IsEqual(Channels{"d", "c"}));
  // A database and a collection are enough to make the task shard-specific; the shard index isn't
  // set here. Equals() takes bare task data, so the request's own ID and message queue settings
  // play no part in it.
  StartTaskRequest start;
  start.Task.Database = "db";
  start.Task.Collection = "c";
  EXPECT_TRUE(start.IsShardSpecific());
  EXPECT_TRUE(start.Equals(start.Task));
}

TEST(SecretsTest, NoStringFormShowsASecret) {
  // Keys and tokens are listed, not certificates. The texts differ from each other so that a
  // failure tells which kind of value got out.
  const std::vector<std::string> secrets = {"MQKEY", "MQTOKEN", "TOKSECRET", "JWTSECRET"};
  WorkerConfiguration cfg;
  cfg.Cluster.JWTSecret = "JWTSECRET";
  cfg.HTTPServer.Key = "TOKSECRET";
  cfg.MessageQueue.Config = InternalMQ();
  SynchronizationRequest sync;
  sync.Authentication = InternalMQ().Authentication;
  StartTaskRequest start;
  start.RemoteMessageQueueConfig = InternalMQ();
  // Each entry must hold at least one non-empty secret, or the check for a mask below fails. A new
  // record that carries a secret has to be added by hand.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"MessageQueueConfig", InternalMQ().String()},
      {"MessageQueueConfigExt", MessageQueueConfigExt{InternalMQ(), seconds(1)}.String()},
      {"UpdateMQConfigRequest", UpdateMQConfigRequest{"id", "TOKSECRET", seconds(1)}.String()},
      {"WorkerConfiguration", cfg.String()},
      {"ConfigurationRequest", ConfigurationRequest{"JWTSECRET"}.String()},
      {"WorkerRegistrationRequest", WorkerRegistrationRequest{"https://w:1", "TOKSECRET"}.String()},
      {"OutgoingSynchronizationRequest", OutgoingSynchronizationRequest{"id", {}, {}, InternalMQ()}.String()},
      {"OutgoingSynchronizationResponse", OutgoingSynchronizationResponse{InternalMQ()}.String()},
      {"StartTaskRequest", start.String()},
      {"DirectMQTopicEndpoint", DirectMQTopicEndpoint{{}, "CA", "TOKSECRET", seconds(1)}.String()},
      {"DirectMQToken", DirectMQToken{"TOKSECRET", seconds(1)}.String()},
      {"DirectMQTokenRequest", DirectMQTokenRequest{"TOKSECRET"}.String()},
      {"SetDirectMQTopicTokenRequest", SetDirectMQTopicTokenRequest{"TOKSECRET", seconds(1)}.String()},
      {"SynchronizationRequest", sync.String()},
      {"TLSAuthentication", InternalMQ().Authentication.String()},
  };
  for (const auto& [name, text] : forms) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " shows " << secret << ": " << text;
    }
    // The absence of a secret would also hold for an empty text or a dropped field, so the mask
    // itself has to be present. The bare word is searched for because the brackets around it are
    // escaped.
    EXPECT_NE(text.find("masked"), std::string::npos) << name << ": " << text;
  }
  // Empty secrets stay empty rather than showing a mask.
  EXPECT_EQ(DirectMQTokenRequest{}.String(), R"({"token":""})");
}

}  // namespace
}  // namespace vivodareze::client
