/*
 * Tests a master built on a local cluster, recording services, captured logs and a clock that the
 * tests move by hand. The fixture's Make builds masters that share these parts, and the tests then
 * look at the returned values, the services' journal, the agency's content or the log. They cover
 * the checks made at construction, the server ID, the endpoints given to internal and external
 * callers, the cached CA certificate, basic authentication, the delayed listener callbacks and the
 * expiry warning. Delayed calls arrive on their own time, so those tests first wait for a timer,
 * then advance the clock, then poll the journal.
 */
#include "services/syncmaster/sync_master.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "certificates/create.h"
#include "certificates/keyfile.h"
#include "client/status_error.h"
#include "pkg/hostid/hostid.h"
#include "services/syncmaster/testing/eventually.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::LogCapture;
using testing::MasterHarness;
using testing::NewCapturedLogService;
using testing::RecordingServices;

using testing::Eventually;

class SyncMasterTest : public ::testing::Test {
 protected:
  // Returns the Result unchecked, so a test can expect a failure. Masters made in one test share
  // the cluster, the services and the clock, which is passed as a pointer into harness_. A master
  // must therefore not outlive the fixture, which holds for the locals in the test bodies.
  Result<std::shared_ptr<SyncMaster>> Make(const SyncMasterConfig& config) {
    return NewSyncMaster(SyncMasterDependencies{.LogService = logs_,
                                                .Cluster = cluster_,
                                                .Services = services_->Services(),
                                                .clock = &harness_.clock()},
                         config);
  }

  // The order of these members matters, as they are initialized from top to bottom: logs_ needs
  // capture_, and cluster_ needs both harness_ and logs_. Destruction runs the other way, so
  // harness_ and its clock go last.
  MasterHarness harness_;
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  std::shared_ptr<logging::Service> logs_ = NewCapturedLogService(capture_);
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
};

TEST(ServerIDTest, IsTheHexOfTheFirstHalfOfTheEndpointAndHostDigest) {
  // sha256("http://127.0.0.1:7001/host-a"), first 16 bytes.
  EXPECT_EQ(ComputeServerID("http://127.0.0.1:7001", "host-a"), "6d9e71f7b7e01d47f90ce971b4c2ebba");
  // The host is part of the hashed text, so two machines with the same loopback endpoint still get
  // different IDs.
  EXPECT_NE(ComputeServerID("http://127.0.0.1:7001", "host-b"), ComputeServerID("http://127.0.0.1:7001", "host-a"));
}

TEST_F(SyncMasterTest, ConstructionChecksTheConfigurationInOrder) {
  // Each case spoils a configuration that starts out as the harness supplies it, and names the
  // start of the error that must result.
  struct Case {
    std::string name;
    std::function<void(SyncMasterConfig&)> change;
    std::string error;  // the error's text starts with it
  };
  const std::vector<Case> cases{
      {"no endpoint", [](SyncMasterConfig& c) { c.ServerEndpoint.clear(); }, "Server endpoints not set"},
      {"endpoint without host", [](SyncMasterConfig& c) { c.ServerEndpoint = "http://"; },
       "Endpoint 'http://' is missing a host"},
      {"bad public endpoint",
       [](SyncMasterConfig& c) {
         // The first entry is well formed, so the expected error shows that the check goes on to
         // later entries.
         c.MasterEndpoint = {"https://public:8629", "http://bad host"};
       },
       "Endpoint 'http://bad host' is invalid: "},
      {"bad own endpoint before bad public one",
       [](SyncMasterConfig& c) {
         c.ServerEndpoint = "http://";
         c.MasterEndpoint = {"http://bad host"};
       },
       "Endpoint 'http://' is missing a host"},
      {"replication factors", [](SyncMasterConfig& c) { c.Cluster.MinReplicationFactor = 3, c.Cluster.MaxReplicationFactor = 2; },
       "MaxReplicationFactor must be >= MinReplicationFactor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change can't cause the next one's error.
    SyncMasterConfig config = harness_.Config("http://127.0.0.1:7001");
    c.change(config);
    auto m = Make(config);
    ASSERT_FALSE(m);
    // Compares only the beginning, because the "is invalid: " message goes on with a detail that
    // the case doesn't fix.
    EXPECT_TRUE(m.error().Text().starts_with(c.error)) << m.error().Text();
  }
}

TEST_F(SyncMasterTest, ConstructionNamesTheClusterClientAfterTheServerIDAndStartsNothing) {
  auto m = Make(harness_.Config("http://127.0.0.1:7001"));
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ((*m)->serverID(), ComputeServerID("http://127.0.0.1:7001", hostid::GetHostID()));
  // Construction alone has already given the cluster client this ID; nothing has been started yet.
  EXPECT_EQ(cluster_->GetAgencyClientID(), (*m)->serverID());
  EXPECT_EQ((*m)->LocalMasterEndpoints(true), client::Endpoint{"http://127.0.0.1:7001"});
  // An empty journal and no endpoints key in the agency together show that construction neither
  // called the services nor announced the master.
  EXPECT_TRUE(services_->Journal().empty());
  EXPECT_FALSE(harness_.AgencyJSON(masterEndpointsKeyPrefix));
}

TEST_F(SyncMasterTest, PublicEndpointsAreAnsweredOnlyForExternalCallersWhenConfigured) {
  SyncMasterConfig config = harness_.Config("http://127.0.0.1:7001");
  auto plain = Make(config);
  ASSERT_TRUE(plain);
  // Without public endpoints, an external caller (false) gets the server's own endpoint.
  EXPECT_EQ((*plain)->LocalMasterEndpoints(false), client::Endpoint{"http://127.0.0.1:7001"});

  config.MasterEndpoint = {"https://public-a:8629", "https://public-b:8629"};
  auto published = Make(config);
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)->LocalMasterEndpoints(false), config.MasterEndpoint);
  // An internal caller (true) still gets the server's own endpoint even though public ones are
  // configured.
  EXPECT_EQ((*published)->LocalMasterEndpoints(true), client::Endpoint{"http://127.0.0.1:7001"});
}

TEST_F(SyncMasterTest, CACertificateComesFromTheKeyfileAndOnlySuccessIsCached) {
  SyncMasterConfig config = harness_.Config("http://127.0.0.1:7001");
  auto none = Make(config);
  ASSERT_TRUE(none);
  // With the harness's configuration as it stands, the answer is a success with empty text, not an
  // error.
  auto empty = (*none)->CACertificate();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  const auto dir = std::filesystem::temp_directory_path() /
                   ("syncmaster-ca-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                    std::to_string(reinterpret_cast<uintptr_t>(this)));
  std::filesystem::create_directories(dir);
  // A failing ASSERT returns from the test body, so the removal is tied to the scope and happens
  // on that path too.
  Defer removeDir([&] { std::filesystem::remove_all(dir); });
  config.TLSKeyFile = (dir / "tls.keyfile").string();
  auto m = Make(config);
  ASSERT_TRUE(m);
  EXPECT_FALSE((*m)->CACertificate()) << "the keyfile does not exist yet";

  // A keyfile that holds certificates but no CA answers the empty text.
  auto leaf = certificates::CreateCertificate({.Hosts = {"127.0.0.1"}, .ECDSACurve = "P256"});
  ASSERT_TRUE(leaf) << leaf.error().Text();
  ASSERT_TRUE(certificates::SaveKeyFile(leaf->Certificate, leaf->Key, config.TLSKeyFile));
  // Asks the same master that failed a moment ago. Its success shows that the earlier failure
  // wasn't kept.
  auto noCA = (*m)->CACertificate();
  ASSERT_TRUE(noCA) << noCA.error().Text();
  EXPECT_EQ(*noCA, "");

  auto ca = certificates::CreateCertificate({.CommonName = "master CA", .IsCA = true, .ECDSACurve = "P256"});
  ASSERT_TRUE(ca);
  // A new master is needed because m has already had a success, and a kept answer would hide the
  // new keyfile.
  auto withCA = Make(config);
  ASSERT_TRUE(withCA);
  // Replaces the leaf keyfile after withCA was built. The leaf gave empty text, so finding a
  // certificate below shows that the file is read on the call, not at construction.
  ASSERT_TRUE(certificates::SaveKeyFile(ca->Certificate, ca->Key, config.TLSKeyFile));
  auto first = (*withCA)->CACertificate();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->find("BEGIN CERTIFICATE"), std::string::npos);
  // With the file gone, a second read would fail, so an equal answer can only come from the kept
  // one.
  std::filesystem::remove(config.TLSKeyFile);
  auto cached = (*withCA)->CACertificate();
  ASSERT_TRUE(cached) << "a success is kept for the life of the process";
  EXPECT_EQ(*cached, *first);
}

TEST_F(SyncMasterTest, BasicAuthenticationIsRefusedWhileNoLeaderIsKnown) {
  auto m = Make(harness_.Config("http://127.0.0.1:7001"));
  ASSERT_TRUE(m);
  auto r = (*m)->VerifyBasicAuth("root", "root-pw");
  ASSERT_FALSE(r);
  EXPECT_TRUE(client::IsStatusErrorWithCode(r.error(), 503));
  EXPECT_EQ(r.error().Text(), "leader is not initialized: master not in running phase yet: service unavailable");

  (*m)->setLeaderEndpoint("http://127.0.0.1:7002");
  EXPECT_TRUE((*m)->VerifyBasicAuth("root", "root-pw")) << "a known leader lets the cluster check the user";
  // Knowing a leader only opens the way to the check; a wrong password is still refused.
  EXPECT_FALSE((*m)->VerifyBasicAuth("root", "wrong"));
}

TEST_F(SyncMasterTest, ListenerCallbacksReturnAtOnceAndWakeTheLoopsOneSecondLater) {
  auto m = Make(harness_.Config("http://127.0.0.1:7001"));
  ASSERT_TRUE(m);
  (*m)->WorkerRegisteredOrUnregistered();
  // The clock may move only once the callback's timer is waiting. A timer set after the advance
  // would count from the later time and miss the moment tested here.
  ASSERT_TRUE(harness_.clock().AwaitTimers(1));
  // Checks both sides of the limit: nothing has happened at 999 ms, and the one further
  // millisecond makes the full 1000.
  harness_.clock().Advance(milliseconds(999));
  EXPECT_TRUE(services_->Journal().empty());
  harness_.clock().Advance(milliseconds(1));
  // Polls because the calls needn't have happened by the time Advance returns. Waiting for both
  // entries keeps the comparison below from seeing half the journal.
  ASSERT_TRUE(Eventually([&] { return services_->Journal().size() == 2; }));
  EXPECT_EQ(services_->Journal(), (std::vector<std::string>{"trigger assignment", "fire update"}));

  // Clears the two earlier entries, so the next comparison shows that this callback fires the
  // update without triggering an assignment.
  services_->ClearJournal();
  (*m)->TasksCancelledOrStopped();
  ASSERT_TRUE(harness_.clock().AwaitTimers(1));
  harness_.clock().Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return !services_->Journal().empty(); }));
  EXPECT_EQ(services_->Journal(), std::vector<std::string>{"fire update"});

  // A master that goes away drops the calls still waiting.
  (*m)->TasksCancelledOrStopped();
  // Ends with the timer still waiting and the clock at rest, so m is destroyed while a call is
  // pending.
  ASSERT_TRUE(harness_.clock().AwaitTimers(1));
}

TEST_F(SyncMasterTest, CertificateWarningNamesTheExpiry) {
  auto m = Make(harness_.Config("http://127.0.0.1:7001"));
  ASSERT_TRUE(m);
  (*m)->TLSCertificateExpiresSoon(harness_.clock().Now() + hours(30));
  // 30 hours are 1 day and 6 hours, and the message gives just the whole day. The count of 1 also
  // rules out a repeated warning.
  EXPECT_EQ(capture_->Count("TLS CERTIFICATE IS ABOUT TO EXPIRE. RENEW NOW. (Expires 1 day from now)"), 1);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
