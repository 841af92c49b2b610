// The fault proxy: its faults' text form and seeded shares, what it passes
// on unchanged (over TLS, with the client's kind of credentials), and the
// answers it loses.
#include "fault-proxy/proxy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/testing/test_client.h"
#include "platform/http/testing/test_pki.h"

namespace vivodareze::faultproxy {
namespace {

using namespace std::chrono_literals;
using http::testing::ClientTLS;
using http::testing::Fetch;
using http::testing::TestPKI;
using Fate = Faults::CommitFate;

// An accepted text comes back from Describe in one fixed form: fetch, commit, seed in that order,
// with a share left out shown as 0 and a seed left out as 1. A refused text must be quoted in the
// error.
TEST(Faults, TextForms) {
  // The empty text parses, but to a null pointer. That is why the outer result and the pointer
  // inside it are checked apart, here and in the loop below.
  auto none = Faults::Parse("");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  struct Case {
    std::string text;
    std::string described;  // empty: refused
  };
  // The seed 18446744073709551615 is 2^64 - 1, the largest a 64-bit unsigned integer holds, so it
  // must survive parsing and printing without loss. NaN has its own case because it compares false
  // with both bounds: a check for "below 0 or above 1" would let it through.
  const std::vector<Case> cases = {
      {"fetch=0.1,commit=0.25,seed=42", "fetch=0.1,commit=0.25,seed=42"},
      {"commit=1", "fetch=0,commit=1,seed=1"},
      {"seed=18446744073709551615,fetch=0", "fetch=0,commit=0,seed=18446744073709551615"},
      {"fetch", ""},
      {"fetch=", ""},
      {"fetch=1.5", ""},
      {"fetch=-0.1", ""},
      {"fetch=nan", ""},
      {"fetch=0.1x", ""},
      {"drop=0.1", ""},
      {"seed=-1", ""},
      {"seed=1.5", ""},
      {"fetch=0.1,,commit=0.1", ""},
  };
  for (const auto& c : cases) {
    auto parsed = Faults::Parse(c.text);
    if (c.described.empty()) {
      EXPECT_FALSE(parsed) << c.text;
      if (!parsed) {
        EXPECT_NE(parsed.error().Text().find(c.text), std::string::npos) << parsed.error().Text();
      }
    } else {
      ASSERT_TRUE(parsed && *parsed) << c.text;
      EXPECT_EQ((*parsed)->Describe(), c.described);
    }
  }
}

TEST(Faults, SharesFollowTheTextAndTheSeedReplaysThem) {
  // Adds two characters per round, first the fetch's, then the commit's, so 10,000 rounds give
  // 20,000. The parse result is dereferenced unchecked: pass only valid texts that are not empty.
  auto draw = [](const std::string& text) {
    auto faults = *Faults::Parse(text);
    std::string seen;
    for (int i = 0; i < 10000; ++i) {
      seen += faults->DropFetch() ? 'F' : '.';
      const Fate fate = faults->DecideCommit();
      seen += fate == Fate::kPass ? '.' : fate == Fate::kLostRequest ? 'R' : 'A';
    }
    return seen;
  };
  const std::string a = draw("fetch=0.1,commit=0.1,seed=7");
  EXPECT_EQ(a, draw("fetch=0.1,commit=0.1,seed=7"));
  EXPECT_NE(a, draw("fetch=0.1,commit=0.1,seed=8"));
  const auto count = [&](char c) { return std::count(a.begin(), a.end(), c); };
  // 10 % of 10,000 each; both ways of losing a commit occur about equally.
  EXPECT_GT(count('F'), 850);
  EXPECT_LT(count('F'), 1150);
  // At a share of 0.1, 10,000 draws give 1000 losses on average with a standard deviation of
  // sqrt(10000 * 0.1 * 0.9) = 30, so 850 and 1150 lie five deviations out. Each way of losing a
  // commit averages 500, with a deviation of about 22.
  EXPECT_GT(count('R') + count('A'), 850);
  EXPECT_LT(count('R') + count('A'), 1150);
  EXPECT_GT(count('R'), 350);
  EXPECT_GT(count('A'), 350);

  // The ends of the range must be exact: a share of 0 loses nothing and a share of 1 leaves no '.'
  // at all, for fetches and commits alike.
  const std::string never = draw("fetch=0,commit=0");
  EXPECT_EQ(never.find_first_not_of('.'), std::string::npos);
  const std::string always = draw("fetch=1,commit=1");
  EXPECT_EQ(always.find('.'), std::string::npos);
}


// A master's stand-in: notes each request as "METHOD target|Authorization|
// client ID|body|certificate" (the DNS name of a verified client
// certificate, or "none") and answers by path.
class Upstream {
 public:
  // Port 0 lets the system choose a free port, which URL() reads back. The handler holds `this`,
  // so the object must stay where it was built. If listening fails, server_ stays null and URL()
  // names port 0.
  explicit Upstream(std::shared_ptr<const http::TLSConfig> tls = nullptr) {
    auto server = http::Server::Listen(
        {.address = "127.0.0.1:0", .handler = [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); },
         .tls = std::move(tls)});
    EXPECT_TRUE(server) << server.error().Text();
    if (!server) return;
    server_ = std::move(*server);
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close comes before join, because the thread sits in server_->Serve() until the server stops.
  // Joining here also keeps the std::thread from being destroyed while joinable, which would end
  // the program.
  ~Upstream() {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }
  std::string URL(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0);
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    std::string certificate = "none";
    // A certificate counts only with a verified chain; one merely presented is noted as "none".
    if (r.tls && !r.tls->verified_chains.empty() && !r.tls->peer_certificates.empty() &&
        !r.tls->peer_certificates[0].dns_names.empty()) {
      certificate = r.tls->peer_certificates[0].dns_names[0];
    }
    {
      // The request is noted before any answer is written, so a test that holds the answer finds
      // its request in Seen(). The block frees the lock before the writing starts.
      std::lock_guard lock(mu_);
      seen_.push_back(r.method + " " + r.target + "|" + r.headers.Get("Authorization") + "|" +
                      r.headers.Get("X-VivodaReze-Client-ID") + "|" + r.body + "|" + certificate);
    }
    w.header().Set("Content-Type", "application/json");
    // This exact path must be tested first, since it also matches the prefix in the next branch.
    if (r.path == "/_api/mq/direct/channel/gone/messages") {
      w.WriteHeader(404);
      w.Write(R"({"error":"channel not found: not found"})");
    } else if (r.path.starts_with("/_api/mq/direct/channel/")) {
      w.Write(r.path.ends_with("/messages") ? R"({"messages":[{"offset":1,"message":{"k":1}}]})" : "{}");
    } else {
      w.header().Set("X-Answer", "yes");
      w.WriteHeader(201);
      w.Write("echo");
    }
  }

  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// The proxy's log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // The returned function points at this object, which must therefore outlive the proxy that logs
  // through it.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }
};

// Returns null after a failed start, with the failure already recorded; callers assert on the
// pointer before using it.
std::unique_ptr<Proxy> StartProxy(ProxyOptions options) {
  auto proxy = Proxy::Start(std::move(options));
  EXPECT_TRUE(proxy) << proxy.error().Text();
  return proxy ? std::move(*proxy) : nullptr;
}

TEST(Proxy, PassesRequestsAndAnswersOverTLSWithTheClientsKindOfCredentials) {
  const TestPKI pki = TestPKI::Make();
  // The same authority signs this certificate, so the master can verify it, and its DNS name tells
  // the proxy's connection apart in the master's notes.
  const http::testing::KeyPair own = http::testing::MakeCertificate(
      {.common_name = "proxy", .dns_names = {"proxy.example"}}, &pki.ca);
  auto tls = std::make_shared<http::TLSConfig>();
  tls->certificate_pem = pki.server.certificate_pem;
  tls->private_key_pem = pki.server.private_key_pem;
  tls->client_ca_pem = pki.ca.certificate_pem;
  Upstream master(tls);
  // Both shares are 1, yet the requests below must pass: faults touch only message fetches and
  // commits.
  auto proxy = StartProxy({.upstream = master.URL(true),
                           .tls = tls,
                           .upstream_ca_pem = pki.ca.certificate_pem,
                           .client_certificate_pem = own.certificate_pem,
                           .client_key_pem = own.private_key_pem,
                           .faults = *Faults::Parse("fetch=1,commit=1")});
  ASSERT_TRUE(proxy);

  const http::testing::HeaderList headers = {{"Authorization", "Bearer t"}, {"X-VivodaReze-Client-ID", "w1"}};
  ClientTLS anonymous{.ca_pem = pki.ca.certificate_pem};
  // The escaped space and the bare "y" show whether the target is forwarded as written; decoding
  // and encoding it again could change either.
  auto answer = Fetch(proxy->port(), "PUT", "/_api/sync/status?x=1%202&y", headers, R"({"a":1})", &anonymous);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "echo");
  EXPECT_EQ(answer->headers.Get("X-Answer"), "yes");
  EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");

  // A client with a verified certificate: the master sees the proxy's own.
  ClientTLS with_certificate{.ca_pem = pki.ca.certificate_pem,
                             .certificate_pem = pki.client.certificate_pem,
                             .private_key_pem = pki.client.private_key_pem};
  answer = Fetch(proxy->port(), "GET", "/_api/sync", {}, {}, &with_certificate);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(master.Seen(), (std::vector<std::string>{R"(PUT /_api/sync/status?x=1%202&y|Bearer t|w1|{"a":1}|none)",
                                                     "GET /_api/sync||||proxy.example"}));
}

class LosingProxy : public ::testing::Test {
 protected:
  void Start(const std::string& faults) {
    proxy_ = StartProxy({.upstream = master_.URL(false), .faults = *Faults::Parse(faults), .log = log_.Sink()});
  }
  http::testing::TestResponse Ask(const std::string& method, const std::string& target, const std::string& body = {}) {
    auto answer = Fetch(proxy_->port(), method, target, {{"Authorization", "Bearer reader"}}, body);
    EXPECT_TRUE(answer) << answer.error().Text();
    return answer ? *answer : http::testing::TestResponse{};
  }

  // Members are destroyed in reverse order, so the proxy goes first, while the log and the master
  // it uses still exist.
  Upstream master_;
  Lines log_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(LosingProxy, LosesTheAnswersOfFetchesAndPassesTheirFailures) {
  Start("fetch=1,seed=3");
  ASSERT_TRUE(proxy_);
  auto lost = Ask("GET", "/_api/mq/direct/channel/ch1/messages");
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.body, std::string(kDroppedText) + "\n");
  // The master was asked: the fetch reads, only its answer is lost.
  EXPECT_EQ(master_.Seen(), std::vector<std::string>{"GET /_api/mq/direct/channel/ch1/messages|Bearer reader|||none"});
  EXPECT_EQ(log_.Count(kDroppedText), 1u);
  // A failed fetch, a commit and any other route pass as the master answered.
  struct Case {
    std::string method, target, body;
    int status;
  } cases[] = {
      {"GET", "/_api/mq/direct/channel/gone/messages", "", 404},
      {"POST", "/_api/mq/direct/channel/ch1/commit", R"({"offset":1})", 200},
      {"POST", "/_api/mq/direct/channel/ch1/messages", "", 200},
      {"GET", "/_api/mq/direct/channel/ch1/messages/extra", "", 200},
      {"GET", "/_api/sync", "", 201},
  };
  // The near misses show that both the method and the whole path decide: a POST to ".../messages"
  // and a GET of ".../messages/extra" pass even at fetch=1. The commit passes because its share,
  // left out, is 0.
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.method, c.target, c.body).status, c.status) << c.method << " " << c.target;
  }
  EXPECT_EQ(log_.Count(kDroppedText), 1u);
}

TEST_F(LosingProxy, LosesCommitsBeforeOrAfterTheMasterCarriedThemOut) {
  Start("commit=1,seed=11");
  ASSERT_TRUE(proxy_);
  int lost_requests = 0, lost_answers = 0;
  for (int i = 0; i < 40; ++i) {
    // The client gets 503 either way, so only the master's notes tell the two losses apart. They
    // are cleared each round: empty means the request never arrived, one entry means it was
    // carried out and the answer lost.
    master_.Forget();
    const std::string body = "{\"offset\":" + std::to_string(i) + "}";
    EXPECT_EQ(Ask("POST", "/_api/mq/direct/channel/ch1/commit", body).status, 503);
    if (master_.Seen().empty()) {
      ++lost_requests;
    } else {
      EXPECT_EQ(master_.Seen(),
                std::vector<std::string>{"POST /_api/mq/direct/channel/ch1/commit|Bearer reader||" + body + "|none"});
      ++lost_answers;
    }
  }
  EXPECT_GT(lost_requests, 0);
  EXPECT_GT(lost_answers, 0);
  EXPECT_EQ(log_.Count(kDroppedText), 40u);
  // Fetches pass: only commits were asked for.
  EXPECT_EQ(Ask("GET", "/_api/mq/direct/channel/ch1/messages").status, 200);
}

TEST_F(LosingProxy, AMasterThatIsGoneIsAnswered502) {
  uint16_t port = 0;
  {
    Upstream gone;
    port = static_cast<uint16_t>(std::stoi(gone.URL(false).substr(gone.URL(false).rfind(':') + 1)));
  }
  proxy_ = StartProxy({.upstream = "http://127.0.0.1:" + std::to_string(port), .log = log_.Sink()});
  ASSERT_TRUE(proxy_);
  auto answer = Ask("GET", "/_api/sync");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(log_.Count("the master did not answer"), 1u);
}

}  // namespace
}  // namespace vivodareze::faultproxy
