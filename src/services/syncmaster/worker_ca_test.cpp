/*
 * Tests the worker CA against a local cluster: creation, reuse by a later leader, replacement of
 * an incomplete record, refusal of an unreadable one, and reads during a reload. The helpers take
 * issued PEM text apart with OpenSSL, so certificates are judged by their content and not by the
 * code that made them. Separate WorkerCAKeeper objects stand for successive leaders, and the
 * agency is all they share.
 */
#include "services/syncmaster/worker_ca.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "client/status_error.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> ParseChain(const std::string& pem) {
  std::vector<X509Ptr> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c, X509_free);
  // The read that ends the loop finds no further certificate and leaves an error in OpenSSL's
  // queue for this thread. Clearing it keeps a later OpenSSL call from reporting it as its own.
  ERR_clear_error();
  return out;
}

std::string CurveOf(X509* cert) {
  // A get0 function lends its pointer: the key belongs to the certificate and must not be freed
  // here.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char name[64] = {0};
  size_t len = 0;
  if (key == nullptr || EVP_PKEY_get_group_name(key, name, sizeof(name), &len) != 1) return "";
  return name;
}

// The subject alternative names as "IP:..." and "DNS:...".
std::vector<std::string> AltNames(X509* cert) {
  std::vector<std::string> out;
  // This returns a new list that the function has to free, or null when the certificate has no
  // such extension. Null skips the loop, and GENERAL_NAMES_free accepts it.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* ip = ASN1_STRING_get0_data(n->d.iPAddress);
      if (ASN1_STRING_length(n->d.iPAddress) == 4) {
        out.push_back("IP:" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) +
                      "." + std::to_string(ip[3]));
      } else {
        out.push_back("IP:v6");
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool VerifiesAgainst(X509* leaf, X509* ca) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  // The store holds this one CA, so the check succeeds only for a chain that ends there. The store
  // takes its own reference and the caller keeps its certificate.
  X509_STORE_add_cert(store.get(), ca);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  // With this purpose set, a leaf that may not act as a TLS server fails too, even if its
  // signature is right.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1;
}

class WorkerCATest : public ::testing::Test {
 protected:
  // The tests note a count before a step and compare the difference, so the counter need not start
  // at zero.
  double Count(const std::string& op, const std::string& result, const std::string& kind) {
    return PackageMetrics().workerCA->WithLabelValues({op, result, kind}).Value();
  }

  testing::MasterHarness harness_;
  // Members are built in the order they are declared: the cluster and the logger below both use
  // this service, so it has to come before them.
  std::shared_ptr<logging::Service> logs_ =
      testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  log::Logger log_ = logs_->MustGetLogger("master.workers.ca");
};

TEST_F(WorkerCATest, TheFirstLeaderMakesTheCAAndLaterLeadersIssueWithTheSameOne) {
  WorkerCAKeeper first;
  auto early = first.CreateWorkerTLSCertificate("127.0.0.1", hours(1));
  ASSERT_FALSE(early);
  EXPECT_TRUE(client::IsStatusErrorWithCode(early.error(), 503));
  EXPECT_EQ(early.error().Text(), "CA certificate not initialized: service unavailable");
  EXPECT_EQ(first.CACertificate(), "");

  const double empty = Count("load", "success", "empty"), saved = Count("save", "success", "");
  ASSERT_TRUE(first.initializeCA(harness_.ctx(), *cluster_, log_));
  EXPECT_EQ(Count("load", "success", "empty"), empty + 1);
  EXPECT_EQ(Count("save", "success", ""), saved + 1);
  auto stored = harness_.AgencyJSON(workerCAKey);
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("structureVersion":"0.1")"), std::string::npos);
  EXPECT_NE(stored->find("PRIVATE KEY"), std::string::npos) << "the agency keeps the key itself";

  auto caChain = ParseChain(first.CACertificate());
  ASSERT_EQ(caChain.size(), 1u);
  X509* ca = caChain.front().get();
  // The CA is requested as "P521"; OpenSSL reports that curve as secp521r1. In the same way the
  // leaf's "P256" comes back as prime256v1 further down.
  EXPECT_EQ(CurveOf(ca), "secp521r1");
  EXPECT_EQ(X509_check_ca(ca), 1);
  const ASN1_TIME* notBefore = X509_get0_notBefore(ca);
  const ASN1_TIME* notAfter = X509_get0_notAfter(ca);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, notBefore, notAfter), 1);
  // 350400 hours divided by 24 are 14600 days, which is 40 times 365.
  EXPECT_EQ(days, 14600);

  // A second leader reads the same record and makes nothing.
  WorkerCAKeeper second;
  const double nonEmpty = Count("load", "success", "non-empty");
  ASSERT_TRUE(second.initializeCA(harness_.ctx(), *cluster_, log_));
  EXPECT_EQ(Count("load", "success", "non-empty"), nonEmpty + 1);
  // The save counter still stands one above its first value, so the second leader wrote nothing.
  EXPECT_EQ(Count("save", "success", ""), saved + 1);
  EXPECT_EQ(second.CACertificate(), first.CACertificate());

  struct Case {
    std::string host;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"127.0.0.1", {"IP:127.0.0.1"}}, Case{"worker-3.example", {"DNS:worker-3.example"}}}) {
    SCOPED_TRACE(c.host);
    // Issued by the second keeper but checked against the first one's CA, which shows that both
    // sign with the same key.
    auto issued = second.CreateWorkerTLSCertificate(c.host, hours(17520));
    ASSERT_TRUE(issued) << issued.error().Text();
    auto chain = ParseChain(issued->Certificate);
    ASSERT_EQ(chain.size(), 2u) << "the certificate and then the CA's";
    X509* leaf = chain[0].get();
    EXPECT_EQ(X509_cmp(chain[1].get(), ca), 0);
    EXPECT_TRUE(VerifiesAgainst(leaf, ca));
    EXPECT_EQ(CurveOf(leaf), "prime256v1");
    EXPECT_EQ(AltNames(leaf), c.names);
    EXPECT_EQ(X509_check_ca(leaf), 0);
    EXPECT_TRUE(X509_get_extended_key_usage(leaf) & XKU_SSL_SERVER);
    auto again = second.CreateWorkerTLSCertificate(c.host, hours(17520));
    ASSERT_TRUE(again);
    EXPECT_NE(again->Key, issued->Key) << "each call makes a new key";
  }
}

TEST_F(WorkerCATest, ARecordWithoutItsKeyIsReplaced) {
  // The certificate is filled and the key is not. IsEmpty needs just one of them missing, so this
  // record counts as absent and a new CA overwrites it.
  harness_.AgencySet(workerCAKey, R"({"structureVersion":"0.1","certificate":"-----BEGIN CERTIFICATE-----","key":""})");
  WorkerCAKeeper keeper;
  ASSERT_TRUE(keeper.initializeCA(harness_.ctx(), *cluster_, log_));
  EXPECT_NE(keeper.CACertificate(), "-----BEGIN CERTIFICATE-----");
  WorkerCAKeeper reader;
  ASSERT_TRUE(reader.initializeCA(harness_.ctx(), *cluster_, log_));
  EXPECT_EQ(reader.CACertificate(), keeper.CACertificate()) << "the new CA is what the agency holds";
  EXPECT_TRUE(keeper.CreateWorkerTLSCertificate("10.0.0.7", hours(1)));
}

TEST_F(WorkerCATest, AnUnparsableRecordLeavesTheCAUnusableWithoutShowingTheKey) {
  // Both fields have text, so IsEmpty is false and no new CA is made. The record goes on to the
  // parser, which rejects it.
  harness_.AgencySet(workerCAKey, R"({"structureVersion":"0.1","certificate":"not a certificate","key":"secret-key-text"})");
  WorkerCAKeeper keeper;
  auto r = keeper.initializeCA(harness_.ctx(), *cluster_, log_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("LoadCAFromPEM failed")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret-key-text"), std::string::npos);
  EXPECT_FALSE(keeper.CreateWorkerTLSCertificate("127.0.0.1", hours(1)));
}

TEST_F(WorkerCATest, ReadersOfTheCAMeetANewLeadershipLoadingItAgain) {
  WorkerCAKeeper keeper;
  ASSERT_TRUE(keeper.initializeCA(harness_.ctx(), *cluster_, log_));
  const std::string pem = keeper.CACertificate();
  std::atomic<bool> stop{false};
  // Counted in the reader thread and checked after the join. An empty certificate is not counted,
  // but a text other than the first one is.
  std::atomic<int> torn{0};
  // The certificate call runs for the sake of the overlap and its result is ignored, because a 503
  // is a proper answer between the publish of the record and that of its parsed form.
  std::thread reader([&] {
    while (!stop.load()) {
      std::string seen = keeper.CACertificate();
      if (!seen.empty() && seen != pem) torn.fetch_add(1);
      (void)keeper.CreateWorkerTLSCertificate("127.0.0.1", hours(1));
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(keeper.initializeCA(harness_.ctx(), *cluster_, log_));
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(keeper.CACertificate(), pem);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
