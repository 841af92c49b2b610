// `check compatibility` against a fake master.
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
using testing::Outcome;

// Runs the command against the test bed's peer, which plays the master, with a client keyfile and
// a source CA file made afresh for each test.
class CheckCompatibility : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "vz_compat_XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    certificates::CreateCertificateOptions opts;
    opts.IsClientAuth = true;
    opts.ECDSACurve = "P256";
    // No CA is passed, so the certificate is not signed by one; the tests need just a keyfile that
    // can be loaded.
    auto cert = certificates::CreateCertificate(opts);
    ASSERT_TRUE(cert);
    ASSERT_TRUE(certificates::SaveKeyFile(cert->Certificate, cert->Key, dir_ + "/client.keyfile"));
    // Deliberately not a certificate: the text is looked for again in the request body, which
    // shows that the file's content is sent on.
    std::ofstream(dir_ + "/ca.crt") << "CA PEM";
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Sets the master's answer, then runs the command with all required flags. The extra ones are
  // added at the end.
  Outcome Check(const std::string& answer, std::vector<std::string> extra = {}) {
    bed_.peer->On("GET", "/_api/sync/compatibility", Answer::JSON(200, answer));
    std::vector<std::string> args{"check", "compatibility", "--source.endpoint=https://src:8629",
                                  "--source.cacert=" + dir_ + "/ca.crt", "--master.keyfile=" + dir_ + "/client.keyfile"};
    args.insert(args.end(), extra.begin(), extra.end());
    return bed_.Run(args);
  }
  // How many compatibility requests reached the master; zero shows that a command stopped before
  // asking.
  size_t Requests() const { return bed_.peer->RequestsTo("GET", "/_api/sync/compatibility").size(); }

  testing::OperatorBed bed_;
  std::string dir_;
};

// An answer of "not possible" is still a successful check, so the status is 0 in each case and
// only the text differs.
TEST_F(CheckCompatibility, TheAnswerDecidesTheLineAndTheStatusIsZero) {
  struct Case {
    std::string answer;
    std::vector<std::string> flags;
    std::string tail;
  };
  // Warnings alone don't stop a synchronization while force is on, which is the default, so the
  // second case passes without a flag and the third needs --force=false to fail. Errors refuse it
  // even with force on.
  const Case cases[] = {
      {"{}", {}, "\nSynchronization is possible.\n"},
      {R"({"warnings":["older version"]})", {}, "\nSynchronization is possible.\n"},
      {R"({"warnings":["older version"]})", {"--force=false"},
       "\n\nSynchronization should not be started because (use --force flag to avoid warnings):\nolder version\n\n"
       "Synchronization is not possible.\n"},
      {R"({"errors":["no shards"]})", {},
       "\n\nSynchronization can not be started because:\nno shards\n\nSynchronization is not possible.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Outcome o = Check(c.answer, c.flags);
    EXPECT_EQ(o.status, 0) << o.log;
    // Only the end is compared, since other output may come before it.
    EXPECT_TRUE(o.out.ends_with(c.tail)) << o.out;
  }
  // Looks at the request of the last case, which passes no force flag, so the true found below is
  // the default.
  std::string body = bed_.peer->RequestsTo("GET", "/_api/sync/compatibility").back().body;
  EXPECT_THAT(body, HasSubstr(R"("caCertificate":"CA PEM")"));
  EXPECT_THAT(body, HasSubstr(R"("force":true)"));
}

// Unlike a negative answer, a check that can't be carried out ends with status 1.
TEST_F(CheckCompatibility, FailuresAreFatal) {
  Outcome o = bed_.Run({"check", "compatibility", "--master.keyfile=" + dir_ + "/client.keyfile"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr(R"("message":"Missing filename for option --source.cacert")"));
  o = bed_.Run({"check", "compatibility", "--source.cacert=" + dir_ + "/ca.crt"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr(R"("message":"Failed to read --master.keyfile")"));
  // Both missing files were noticed before any request went out.
  EXPECT_EQ(Requests(), 0u);

  // Now the flags are complete and the master itself answers with an error.
  bed_.peer->On("GET", "/_api/sync/compatibility", Answer::JSON(503, R"({"error":"no leader"})"));
  o = bed_.Run({"check", "compatibility", "--source.cacert=" + dir_ + "/ca.crt",
                "--master.keyfile=" + dir_ + "/client.keyfile"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr(R"("message":"getting compatibility failed")"));
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
