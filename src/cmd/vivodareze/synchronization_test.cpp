// configure, stop and abort sync against a fake master.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "certificates/create.h"
#include "certificates/keyfile.h"
#include "cmd/vivodareze/testing/operator_bed.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using httpclient::testing::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;

const std::string kStamp = "2023-11-14T22:13:20Z ";

Answer Status(const std::string& status, const std::string& more = "") {
  return Answer::JSON(200, R"({"source":[],"status":")" + status + "\"" + more + "}");
}

class SyncCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vz_sync_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    certificates::CreateCertificateOptions opts;
    opts.IsClientAuth = true;
    opts.ECDSACurve = "P256";
    auto cert = certificates::CreateCertificate(opts);
    ASSERT_TRUE(cert);
    ASSERT_TRUE(certificates::SaveKeyFile(cert->Certificate, cert->Key, dir_ + "/client.keyfile"));
    client_cert_ = cert->Certificate;
    std::ofstream(dir_ + "/ca.crt") << cert->Certificate;
    bed_.peer->On("DELETE", "/_api/sync", Answer::JSON(200, "{}"));
    bed_.peer->On("POST", "/_api/sync", Answer::JSON(200, "{}"));
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  Outcome Configure(std::vector<std::string> extra) {
    std::vector<std::string> args{"configure", "sync", "--source.endpoint=https://src:8629",
                                  "--source.cacert=" + dir_ + "/ca.crt", "--master.keyfile=" + dir_ + "/client.keyfile"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bed_.Run(args);
  }
  size_t Count(const char* method, const char* path) const { return bed_.peer->RequestsTo(method, path).size(); }

  testing::OperatorBed bed_;
  std::string dir_;
  std::string client_cert_;
};

TEST_F(SyncCommands, ConfigureWithWarningsOnlyAndDefaultForce) {
  bed_.peer->On("GET", "/_api/sync/compatibility", Answer::JSON(200, R"({"warnings":["older version"]})"));
  Outcome o = Configure({});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, kStamp + "Checking synchronization compatibility\n" + kStamp +
                       "Configuring synchronization\nSynchronization activated.\n");
  auto sent = bed_.peer->RequestsTo("POST", "/_api/sync");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr(R"("source":["https://src:8629"])"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("force":true)"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("caCertificate":"-----BEGIN CERTIFICATE-----)"));
  EXPECT_THAT(sent[0].body, HasSubstr(R"("clientKey":"-----BEGIN EC PRIVATE KEY-----)"));
  EXPECT_EQ(bed_.peer->RequestsTo("GET", "/_api/sync/compatibility")[0].body, sent[0].body)
      << "the same request is checked and sent";
}

TEST_F(SyncCommands, ConfigureRefusedByTheCompatibilityAnswer) {
  const std::string warnings_block =
      "\nSynchronization should not be started because (use --force flag to avoid warnings):\nolder version\n\n";
  bed_.peer->On("GET", "/_api/sync/compatibility", Answer::JSON(200, R"({"warnings":["older version"]})"));
  Outcome no_force = Configure({"--force=false"});
  EXPECT_EQ(no_force.status, 1);
  EXPECT_EQ(no_force.out, kStamp + "Checking synchronization compatibility\n" + warnings_block);
  EXPECT_THAT(no_force.log, HasSubstr(R"("level":"fatal","time")"));
  EXPECT_THAT(no_force.log, HasSubstr(R"("message":"Synchronization not possible")"));

  bed_.peer->On("GET", "/_api/sync/compatibility",
                Answer::JSON(200, R"({"errors":["no shards","bad version"],"warnings":["older version"]})"));
  for (const char* force : {"--force=true", "--force=false"}) {
    Outcome o = Configure({force});
    EXPECT_EQ(o.status, 1) << force;
    EXPECT_EQ(o.out, kStamp + "Checking synchronization compatibility\n" +
                         "\nSynchronization can not be started because:\nno shards\nbad version\n" +
                         warnings_block.substr(1))
        << force;
  }
  EXPECT_EQ(Count("POST", "/_api/sync"), 0u);

  bed_.peer->On("GET", "/_api/sync/compatibility", Answer::JSON(503, R"({"error":"no leader"})"));
  Outcome failed = Configure({});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.log, HasSubstr(R"("error":"CheckCompatibility failed: )"));
  EXPECT_THAT(failed.log, HasSubstr(R"("message":"getting compatibility failed")"));
}

TEST_F(SyncCommands, ConfigureChecksItsFilesBeforeAnyCall) {
  Outcome no_ca = bed_.Run({"configure", "sync", "--source.endpoint=https://src:8629"});
  EXPECT_EQ(no_ca.status, 1);
  EXPECT_THAT(no_ca.log, HasSubstr(R"("message":"Missing filename for option --source.cacert")"));
  Outcome no_key = bed_.Run({"configure", "sync", "--source.cacert=" + dir_ + "/ca.crt"});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_THAT(no_key.log, HasSubstr(R"("message":"Failed to read --master.keyfile")"));
  EXPECT_EQ(bed_.peer->RequestCount(), 0u);
}

TEST_F(SyncCommands, StopOnAnInactiveSynchronization) {
  bed_.peer->On("GET", "/_api/sync", Status("inactive"));
  Outcome o = bed_.Run({"stop", "sync"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.log, HasSubstr(R"("level":"info")"));
  EXPECT_THAT(o.log, HasSubstr(R"("message":"synchronization is already inactive")"));
  EXPECT_EQ(Count("DELETE", "/_api/sync"), 0u);
  EXPECT_EQ(bed_.peer->RequestsTo("GET", "/_api/sync")[0].target, "/_api/sync?details=short");
}

TEST_F(SyncCommands, StopWithoutBarrierCancelsAndWaits) {
  bed_.peer->On("GET", "/_api/sync", std::vector{Status("cancelling"), Status("inactive")});
  Outcome o = bed_.Run({"stop", "sync", "--ensure-in-sync=false", "--target-server-readonly"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_EQ(o.out, kStamp + "Stopping synchronization\nSynchronization is being stopped.\n" + kStamp +
                       "Waiting for synchronization to be disabled\nSynchronization is stopped.\n");
  ASSERT_EQ(Count("DELETE", "/_api/sync"), 1u);
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync")[0].body, R"({"target_server_mode":"readonly"})");
  EXPECT_EQ(Count("GET", "/_api/sync"), 2u) << "a cancelling status is polled again";
  EXPECT_EQ(Count("POST", "/_api/sync/barrier"), 0u);
}

TEST_F(SyncCommands, StopOnACancellingSynchronizationMakesNoBarrier) {
  bed_.peer->On("GET", "/_api/sync", std::vector{Status("cancelling"), Status("inactive")});
  bed_.peer->On("DELETE", "/_api/sync", Answer::JSON(200, R"({"cancelling":true})"));
  Outcome o = bed_.Run({"stop", "sync"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_THAT(o.out, HasSubstr("Synchronization is being stopped.\n"
                               "Cancellation is launched when cancellation is being stopped\n"));
  EXPECT_EQ(Count("POST", "/_api/sync/barrier"), 0u);
}

TEST_F(SyncCommands, StopWithTheBarrier) {
  bed_.peer->On("GET", "/_api/sync", std::vector{Status("running"), Status("inactive")});
  bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  bed_.peer->On("GET", "/_api/sync/barrier",
                Answer::JSON(200, R"({"in_sync_shards":3,"SourceServerReadonly":true})"));
  Outcome o = bed_.Run({"stop", "sync", "--source-server-readonly"});
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_THAT(o.out, HasSubstr("All collections are now in sync and source DC is in read-only mode.\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("Remove synchronization barrier.")));
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync")[0].body, R"({"source_server_mode":"readonly"})");
}

TEST_F(SyncCommands, StopFailures) {
  Outcome flags = bed_.Run({"stop", "sync", "--ensure-in-sync=false", "--source-server-readonly"});
  EXPECT_EQ(flags.status, 1);
  EXPECT_THAT(flags.log, HasSubstr("option --source-server-readonly must be provided with the option --ensure-in-sync"));
  EXPECT_EQ(bed_.peer->RequestCount(), 0u);

  bed_.peer->On("DELETE", "/_api/sync", Answer::JSON(412, R"({"error":"no synchronization is configured"})"));
  Outcome not_configured = bed_.Run({"stop", "sync", "--ensure-in-sync=false"});
  EXPECT_EQ(not_configured.status, 0) << not_configured.log;
  EXPECT_EQ(not_configured.out, kStamp + "Stopping synchronization\nSynchronization was not configured.\n");

  bed_.peer->On("DELETE", "/_api/sync", Answer::JSON(200, "{}"));
  bed_.peer->On("GET", "/_api/sync", Status("failed"));
  Outcome failed = bed_.Run({"stop", "sync", "--ensure-in-sync=false"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.log, HasSubstr(R"("error":"permanent error: unexpected synchronization status: )"
                                    R"(target DC is in \"failed\" status")"));
  EXPECT_THAT(failed.log, HasSubstr(R"("message":"Checking synchronization status failed")"));
  EXPECT_EQ(Count("GET", "/_api/sync"), 1u);
}

TEST_F(SyncCommands, Abort) {
  Outcome at_once = bed_.Run({"abort", "sync", "--timeout=0"});
  EXPECT_EQ(at_once.status, 1);
  EXPECT_THAT(at_once.log, HasSubstr(R"("message":"Cancellation request failed")"));

  bed_.peer->On("DELETE", "/_api/sync",
                Answer::JSON(200, R"({"source":["https://s1:8629","https://s2:8629"],"cluster_id":"c-1"})"));
  bed_.peer->On("GET", "/_api/sync", Status("inactive", R"(,"cancellationAborted":true)"));
  Outcome aborted = bed_.Run({"abort", "sync", "--timeout=90s"});
  EXPECT_EQ(aborted.status, 0) << aborted.log;
  EXPECT_EQ(aborted.out,
            kStamp + "Aborting synchronization\nSynchronization is being stopped.\n" + kStamp +
                "Waiting for synchronization to be disabled\n"
                "Synchronization aborted.\n"
                "\n"
                "You must cleanup the source VivodaReze master by issuing the following command:\n"
                "\n"
                "  vivodareze abort outgoing sync --master.endpoint=https://s1:8629,https://s2:8629 --target=c-1 "
                "<your authentication arguments here>\n"
                "Synchronization is stopped.\n");
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync").back().body, R"({"force":true,"force_timeout":90000000000})");
}

TEST_F(SyncCommands, AbortOutgoing) {
  Outcome missing = bed_.Run({"abort", "outgoing", "sync"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.log, HasSubstr(R"("message":"Target ID missing. Add --target=<id> option.")"));

  bed_.peer->On("DELETE", "/_api/sync/outgoing/c-1", Answer::JSON(200, "{}"));
  Outcome ok = bed_.Run({"abort", "outgoing", "sync", "--target=c-1"});
  EXPECT_EQ(ok.status, 0) << ok.log;
  EXPECT_EQ(ok.out, kStamp + "Aborting outgoing sync\nOutgoing synchronization stopped.\n");
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync/outgoing/c-1")[0].target,
            "/_api/sync/outgoing/c-1?server_mode=default");

  bed_.peer->On("DELETE", "/_api/sync/outgoing/c-1", Answer::JSON(412, R"({"error":"not configured"})"));
  Outcome none = bed_.Run({"abort", "outgoing", "sync", "--target=c-1"});
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(none.out, HasSubstr("outgoing synchronization to this target was not configured.\n"));
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
