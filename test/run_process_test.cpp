// `run master` and `run worker` as operators start them: the fatal lines of
// their flags, and masters and workers against the cluster-emulator program,
// every process on 127.0.0.1 and stopped by its process ID.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/jwt/jwt.h"
#include "platform/httpclient/transport.h"
#include "platform/json/value.h"
#include "testing/child.h"
#include "testing/free_port.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vivodareze::testing::Child;
using vivodareze::testing::FreePort;
using vivodareze::testing::kLimit;
namespace httpclient = vivodareze::httpclient;
namespace json = vivodareze::json;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A fresh directory for one test's files.
std::string TempDir() {
  std::string path = ::testing::TempDir() + "vz_run_XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return "";
  return path;
}

// Reads the output of every process while it waits, so that none of them
// blocks on a full pipe.
class Processes {
 public:
  Child& Start(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd = "") {
    children_.push_back(std::make_unique<Child>(binary, args, std::map<std::string, std::string>{}, cwd));
    return *children_.back();
  }

  // Polls until the condition holds; false after the limit.
  bool Until(const std::function<bool()>& done, Clock::duration limit = kLimit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      for (auto& c : children_) c->ReadFor(10);
    }
    return true;
  }

  bool UntilLogged(Child& c, const std::string& text, Clock::duration limit = kLimit) {
    return Until([&] { return c.err().find(text) != std::string::npos; }, limit);
  }

  // Signals the process and waits for its exit status, reading the others'
  // output meanwhile.
  std::optional<int> Stop(Child& c, int signo = SIGINT) {
    c.Signal(signo);
    std::optional<int> status;
    Until([&] {
      if (!c.ReadFor(10)) status = c.Wait();
      return status.has_value();
    });
    return status;
  }

 private:
  // Destroyed in reverse: each is killed by its process ID unless it ended.
  std::vector<std::unique_ptr<Child>> children_;
};

// Requests with TLS verified against one CA ("": plain HTTP only).
class Https {
 public:
  explicit Https(const std::string& ca_pem) {
    httpclient::TransportOptions t;
    t.connect_timeout = std::chrono::seconds(5);
    t.tls = httpclient::TLSSettings{.ca_pem = ca_pem};
    transport_ = *httpclient::Transport::New(t);
  }

  // The status; 0 when no answer came (a TLS chain that does not verify).
  int Do(const std::string& method, const std::string& url, const std::string& authorization,
         const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = url;
    if (!body.empty()) req.body = std::make_shared<const std::string>(body);
    if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
    auto ctx = vivodareze::WithTimeout(vivodareze::Context::Background(), std::chrono::seconds(10));
    auto r = transport_->Do(ctx.ctx, req);
    last_error_ = r ? "" : r.error().Text();
    last_body_ = r ? r->body : "";
    return r ? r->status : 0;
  }
  int Get(const std::string& url, const std::string& authorization) { return Do("GET", url, authorization); }
  // The body of a POST as the emulator's root user (empty password).
  std::string Post(const std::string& url, const std::string& body) {
    Do("POST", url, "Basic cm9vdDo=", body);
    return last_body_;
  }
  const std::string& last_error() const { return last_error_; }
  const std::string& last_body() const { return last_body_; }

 private:
  std::shared_ptr<httpclient::Transport> transport_;
  std::string last_error_;
  std::string last_body_;
};

// Certificates and secrets made with the program's own commands.
struct Secrets {
  std::string dir = TempDir();

  Secrets() {
    for (std::vector<std::string> args : {
             std::vector<std::string>{"create", "tls", "ca"},
             std::vector<std::string>{"create", "tls", "keyfile", "--host=127.0.0.1"},
             std::vector<std::string>{"create", "client-auth", "ca"},
             std::vector<std::string>{"create", "jwt-secret", "--secret=master.jwt"},
             std::vector<std::string>{"create", "jwt-secret", "--secret=cluster.jwt"},
         }) {
      Child c(VZ_BINARY, args, {}, dir);
      EXPECT_EQ(c.Wait(), 0) << c.err();
    }
    std::ofstream(Path("empty.crt"));
  }
  ~Secrets() { std::filesystem::remove_all(dir); }

  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string MasterAuthorization() const {
    auto token = vivodareze::jwt::CreateToken("vivodareze", ReadFile(Path("master.jwt")));
    return token ? "bearer " + *token : "";
  }
};

// The emulator program with one agent, one coordinator and three DB servers.
struct Emulator {
  Child& child;
  // The printed endpoints by role ("agents", "coordinators", "dbservers").
  std::map<std::string, std::vector<std::string>> endpoints;

  Emulator(Processes& p, const Secrets& s)
      : child(p.Start(VZ_EMULATOR_BINARY, {"--agents=1", "--coordinators=1", "--dbservers=3",
                                           "--jwt-secret-file=" + s.Path("cluster.jwt")})) {
    if (!child.WaitForOutput("\n")) return;
    std::string line = child.out().substr(0, child.out().find('\n'));
    auto v = json::Parse(line);
    if (!v || v->kind() != json::Kind::kObject) return;
    for (const char* role : {"agents", "coordinators", "dbservers"}) {
      const json::Value* list = v->Find(role);
      if (list == nullptr || list->kind() != json::Kind::kArray) continue;
      for (const json::Value& item : list->items()) endpoints[role].push_back(item.string());
    }
  }
  std::string Url(const char* role, size_t i) const {
    auto it = endpoints.find(role);
    return it != endpoints.end() && it->second.size() > i ? it->second[i] : "";
  }
  // The value under /sorveldb/vivodareze/<key> in the agency, as JSON text;
  // empty when there is none.
  std::string Agency(Https& http, const std::string& key) const {
    // Parsed values are views into the text.
    std::string text = http.Post(Url("agents", 0) + "/_api/agency/read", R"([["/sorveldb/vivodareze/)" + key + R"("]])");
    auto v = json::Parse(text);
    if (!v || v->kind() != json::Kind::kArray || v->items().empty()) return "";
    const json::Value* node = &v->items()[0];
    for (const std::string& name : {std::string("sorveldb"), std::string("vivodareze"), key}) {
      node = node->kind() == json::Kind::kObject ? node->Find(name) : nullptr;
      if (node == nullptr) return "";
    }
    return std::string(node->raw());
  }
};

struct Master {
  int port = FreePort();
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  std::string pid_file;
  Child* child = nullptr;
};

std::vector<std::string> MasterArgs(const Secrets& s, const Emulator& e, const Master& m,
                                    const std::string& all_masters, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"run", "master", "--server.host=127.0.0.1", "--server.port=" + std::to_string(m.port),
                                   "--server.endpoint=" + m.url, "--server.keyfile=" + s.Path("tls.keyfile"),
                                   "--server.client-cafile=" + s.Path("client-auth-ca.crt"),
                                   "--master.jwt-secret=" + s.Path("master.jwt"),
                                   "--cluster.jwt-secret=" + s.Path("cluster.jwt"),
                                   "--cluster.endpoint=" + e.Url("coordinators", 0), "--master.endpoint=" + all_masters,
                                   "--pid-file=" + m.pid_file};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

struct Worker {
  int port = FreePort();
  std::string url = "https://127.0.0.1:" + std::to_string(port);
  std::string pid_file;
  Child* child = nullptr;
};

std::vector<std::string> WorkerArgs(const Secrets& s, const Worker& w, const std::string& all_masters,
                                    const std::string& dbserver) {
  return {"run", "worker", "--server.host=127.0.0.1", "--server.port=" + std::to_string(w.port),
          "--server.endpoint=" + w.url, "--master.endpoint=" + all_masters,
          "--master.cacert=" + s.Path("tls-ca.crt"), "--master.jwt-secret=" + s.Path("master.jwt"),
          "--dbserver.endpoint=" + dbserver, "--pid-file=" + w.pid_file};
}

// A port that stays taken while a master tries to listen on it; port 0 when
// none could be taken.
struct TakenPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  TakenPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd); }
};

// ---- Fatal lines ------------------------------------------------------------

TEST(RunCommandFlags, EachRefusedSettingEndsWithItsFatalLine) {
  Secrets s;
  const std::string secret = "--master.jwt-secret=" + s.Path("master.jwt");
  const std::string endpoint = "--server.endpoint=https://127.0.0.1:1";
  // Nothing listens there: the master's services are built, never reached.
  const std::string cluster = "--cluster.endpoint=http://127.0.0.1:1";
  const std::string ca = "--server.client-cafile=" + s.Path("client-auth-ca.crt");
  struct Case {
    std::vector<std::string> args;
    std::string fatal;
    std::string warning;  // also logged, when not empty
  };
  const std::vector<Case> cases = {
      {{"run", "master", secret}, "Missing --server.endpoint", ""},
      {{"run", "master", secret, endpoint, "--cluster.jwt-secret=" + s.Path("missing")},
       "Failed to read cluster JWT secret from " + s.Path("missing"), ""},
      // The lifetime is raised and the start goes on to the next check.
      {{"run", "master", secret, endpoint, cluster, "--mq.direct-token-ttl=1h"},
       "Missing filename for option --server.client-cafile", "Token TTL has changed to minimum allowed duration"},
      {{"run", "master", secret, endpoint, cluster, "--cluster.max-document-size=65535", ca},
       "Failed to create SorvelDB cluster service", ""},
      {{"run", "master", secret, endpoint, cluster, "--cluster.max-document-size=65536"},
       "Missing filename for option --server.client-cafile", ""},
      {{"run", "master", secret, endpoint, cluster, ca, "--cluster.min-replication-factor=0"},
       "Failed to create sync master service", ""},
      // No TLS material at all is refused unless plain HTTP is asked for.
      {{"run", "master", secret, endpoint, cluster, "--server.client-cafile=" + s.Path("empty.crt")},
       "No TLS: --server.keyfile is not set and the --server.client-cafile file is empty", ""},
      {{"run", "worker", secret}, "Missing --server.endpoint", ""},
      {{"run", "worker", secret, endpoint, "--worker.max-initial-sync-tasks=0"},
       "Argument --worker.max-initial-sync-tasks must be greater than 0", ""},
      {{"run", "worker", secret, endpoint, "--dbserver.endpoint=tcp://:8530", "--master.endpoint=https://127.0.0.1:1"},
       "invalid DB server endpoint", ""},
      {{"run", "worker", secret, endpoint}, "Failed to create sync worker service", "Master endpoint not set"},
  };
  // All at once: each start is short, and together they cost one.
  Processes p;
  std::vector<Child*> children;
  for (const Case& c : cases) children.push_back(&p.Start(VZ_BINARY, c.args));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.Stop(*children[i], 0), 1) << what << children[i]->err();
    EXPECT_THAT(children[i]->err(), HasSubstr("FTL " + c.fatal)) << what;
    if (!c.warning.empty()) {
      EXPECT_THAT(children[i]->err(), HasSubstr(c.warning)) << what;
    }
  }
  // A lifetime of exactly 3 h is kept without a word.
  Child& exact = p.Start(VZ_BINARY, {"run", "master", secret, endpoint, cluster, "--mq.direct-token-ttl=3h"});
  EXPECT_EQ(p.Stop(exact, 0), 1);
  EXPECT_THAT(exact.err(), Not(HasSubstr("Token TTL")));
}

TEST(RunMaster, AnIPv6HostIsBracketedAndAnInterruptEndsWithStatusZeroAndNoLockFile) {
  int port = FreePort(AF_INET6);
  if (port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  Secrets s;
  std::string pid_file = s.Path("master.pid");
  Processes p;
  // Plain HTTP asked for explicitly; no cluster answers, so it never leads.
  Child& master = p.Start(VZ_BINARY, {"run", "master", "--server.host=::1", "--server.port=" + std::to_string(port),
                                      "--server.endpoint=http://[::1]:" + std::to_string(port),
                                      "--server.client-cafile=" + s.Path("empty.crt"), "--server.plain-http",
                                      "--master.jwt-secret=" + s.Path("master.jwt"),
                                      "--cluster.endpoint=http://127.0.0.1:1", "--pid-file=" + pid_file});
  ASSERT_TRUE(p.UntilLogged(master, "Listening on [::1]:" + std::to_string(port))) << master.err();
  EXPECT_THAT(master.err(), HasSubstr("WRN Serving plain HTTP (--server.plain-http)"));
  EXPECT_TRUE(Exists(pid_file));
  EXPECT_EQ(p.Stop(master), 0) << master.err();
  EXPECT_THAT(master.err(), Not(HasSubstr("Failed to run master services")));
  EXPECT_FALSE(Exists(pid_file));
}

TEST(RunMaster, AServiceThatFailsWhileRunningStopsTheOthersWithItsFatalLineAndNoLockFile) {
  Secrets s;
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  const std::string taken_port = std::to_string(taken.port);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--server.port=" + taken_port, "--server.client-cafile=" + s.Path("empty.crt"), "--server.plain-http"},
       "Address already in use"},
      // A client CA but no certificate of its own to serve.
      {{"--server.port=" + std::to_string(FreePort()), "--server.client-cafile=" + s.Path("client-auth-ca.crt")},
       "no server certificate"},
  };
  Processes p;
  std::vector<Child*> masters;
  std::vector<std::string> pid_files;
  for (size_t i = 0; i < cases.size(); ++i) {
    pid_files.push_back(s.Path("master" + std::to_string(i) + ".pid"));
    std::vector<std::string> args = {"run", "master", "--server.host=127.0.0.1", "--server.endpoint=https://127.0.0.1:1",
                                     "--master.jwt-secret=" + s.Path("master.jwt"),
                                     "--cluster.endpoint=http://127.0.0.1:1", "--pid-file=" + pid_files.back()};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    masters.push_back(&p.Start(VZ_BINARY, args));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(p.Stop(*masters[i], 0), 1) << masters[i]->err();
    EXPECT_THAT(masters[i]->err(), HasSubstr("FTL Failed to run master services"));
    EXPECT_THAT(masters[i]->err(), HasSubstr(cases[i].error));
    EXPECT_FALSE(Exists(pid_files[i]));
  }
}

// ---- Masters and workers against the emulator ----------------------------------

TEST(RunMasterWithEmulator, APortInUseEndsTheMasterWithTheBindErrorWithinSecondsWhateverTheElectionDoes) {
  Secrets s;
  Processes p;
  Emulator emulator(p, s);
  ASSERT_FALSE(emulator.Url("coordinators", 0).empty()) << emulator.child.err();
  TakenPort taken;
  ASSERT_NE(taken.port, 0);
  // A master that reaches its cluster, so that its election runs while its
  // listener fails.
  Master m;
  m.port = taken.port;
  m.url = "https://127.0.0.1:" + std::to_string(m.port);
  m.pid_file = s.Path("master.pid");
  m.child = &p.Start(VZ_BINARY, MasterArgs(s, emulator, m, m.url));
  ASSERT_TRUE(p.UntilLogged(*m.child, "Listening on 127.0.0.1:" + std::to_string(m.port))) << m.child->err();
  const auto listening = Clock::now();
  std::optional<int> status;
  ASSERT_TRUE(p.Until([&] {
    if (!m.child->ReadFor(10)) status = m.child->Wait();
    return status.has_value();
  })) << m.child->err();
  EXPECT_LT(Clock::now() - listening, std::chrono::seconds(10)) << m.child->err();
  EXPECT_EQ(status, 1) << m.child->err();
  EXPECT_THAT(m.child->err(), HasSubstr("FTL Failed to run master services"));
  EXPECT_THAT(m.child->err(), HasSubstr("Address already in use"));
  EXPECT_FALSE(Exists(m.pid_file));
  EXPECT_EQ(p.Stop(emulator.child), 0);
}

TEST(RunMasterWithEmulator, TwoMastersElectOneLeaderAndTheOtherLeadsWithin35sOfItsDeath) {
  Secrets s;
  Processes p;
  Emulator emulator(p, s);
  ASSERT_FALSE(emulator.Url("coordinators", 0).empty()) << emulator.child.err();
  Master m[2];
  std::string all = m[0].url + "," + m[1].url;
  for (int i = 0; i < 2; ++i) {
    m[i].pid_file = s.Path("master" + std::to_string(i) + ".pid");
    m[i].child = &p.Start(VZ_BINARY, MasterArgs(s, emulator, m[i], all));
  }
  auto leads = [&](int i) { return m[i].child->err().find("Just became leader") != std::string::npos; };
  ASSERT_TRUE(p.Until([&] { return leads(0) || leads(1); })) << m[0].child->err() << m[1].child->err();
  int leader = leads(0) ? 0 : 1, other = 1 - leader;
  ASSERT_TRUE(p.UntilLogged(*m[other].child, "using TLS")) << m[other].child->err();

  // Both serve over TLS with the keyfile's certificate. The leader serves the
  // master operations; the other refuses them (no forwarding asked for).
  Https https(ReadFile(s.Path("tls-ca.crt")));
  const std::string jwt = s.MasterAuthorization();
  EXPECT_TRUE(p.Until([&] { return https.Get(m[leader].url + "/_api/task", jwt) == 200; })) << https.last_error();
  // A request whose answer a loaded machine delays past the client's 10 s is
  // asked again: what is checked is the answer, not how soon it came.
  auto answer = [&](const std::string& url) {
    int status = 0;
    p.Until([&] { return (status = https.Get(url, jwt)) != 0; });
    return status;
  };
  EXPECT_EQ(answer(m[other].url + "/_api/task"), 503) << https.last_error() << https.last_body() << m[other].child->err();
  EXPECT_THAT(https.last_body(), HasSubstr("request forwarding to leader is not allowed"));
  for (auto& master : m) EXPECT_NE(answer(master.url + "/_api/health"), 0) << https.last_error();
  EXPECT_FALSE(leads(other));

  // The cell outlives its holder by its lifetime (30 s); the next election
  // round after it takes it over.
  m[leader].child->Signal(SIGKILL);
  auto killed = Clock::now();
  ASSERT_TRUE(p.Until([&] { return leads(other); }, std::chrono::seconds(40))) << m[other].child->err();
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(35));
  EXPECT_TRUE(p.Until([&] { return https.Get(m[other].url + "/_api/task", jwt) == 200; })) << https.last_body();

  EXPECT_EQ(p.Stop(*m[other].child), 0) << m[other].child->err();
  EXPECT_FALSE(Exists(m[other].pid_file));
  EXPECT_EQ(p.Stop(emulator.child), 0);
}

TEST(RunWorkerWithEmulator, WorkersFetchTheirConfigurationServeTheIssuedCertificateAndRegister) {
  Secrets s;
  Processes p;
  Emulator emulator(p, s);
  ASSERT_FALSE(emulator.Url("dbservers", 2).empty()) << emulator.child.err();
  Master m[2];
  std::string all = m[0].url + "," + m[1].url;
  for (int i = 0; i < 2; ++i) {
    m[i].pid_file = s.Path("master" + std::to_string(i) + ".pid");
    m[i].child = &p.Start(VZ_BINARY, MasterArgs(s, emulator, m[i], all));
  }
  Worker w[3];
  for (int i = 0; i < 3; ++i) {
    w[i].pid_file = s.Path("worker" + std::to_string(i) + ".pid");
    // The DB server as the cluster lists it, written in the tcp:// form; the
    // last in the ssl:// form, which names the same server over TLS (its
    // cluster client then fails to reach it, which keeps nothing else from
    // running).
    std::string dbserver = emulator.Url("dbservers", static_cast<size_t>(i));
    dbserver.replace(0, dbserver.find("://"), i == 2 ? "ssl" : "tcp");
    w[i].child = &p.Start(VZ_BINARY, WorkerArgs(s, w[i], all, dbserver));
  }
  for (auto& worker : w) {
    ASSERT_TRUE(p.UntilLogged(*worker.child, "Serving the TLS certificate issued by the master", std::chrono::seconds(60)))
        << worker.child->err();
  }

  // Each serves a certificate that chains to the data center's worker CA.
  Https agency("");
  std::string ca_record = emulator.Agency(agency, "workerCA");
  auto ca = json::Parse(ca_record);
  ASSERT_TRUE(ca && ca->kind() == json::Kind::kObject && ca->Find("certificate") != nullptr);
  Https workers(ca->Find("certificate")->string());
  for (auto& worker : w) {
    EXPECT_TRUE(p.Until([&] { return workers.Get(worker.url + "/_api/health", s.MasterAuthorization()) == 200; }))
        << workers.last_error() << worker.child->err();
  }
  Https masters(ReadFile(s.Path("tls-ca.crt")));
  const std::string jwt = s.MasterAuthorization();
  for (auto& master : m) EXPECT_NE(masters.Get(master.url + "/_api/health", jwt), 0) << masters.last_error();
  int leader = -1;
  ASSERT_TRUE(p.Until([&] {
    for (int i = 0; i < 2; ++i) {
      if (m[i].child->err().find("Just became leader") != std::string::npos) leader = i;
    }
    return leader >= 0;
  }));

  // Registered: the leader lists every worker with its endpoint and its
  // DB server, written back in the http:// (or https://) form.
  std::string listed;
  EXPECT_TRUE(p.Until([&] {
    if (masters.Get(m[leader].url + "/_api/worker", jwt) != 200) return false;
    listed = masters.last_body();
    for (int i = 0; i < 3; ++i) {
      std::string dbserver = emulator.Url("dbservers", static_cast<size_t>(i));
      if (i == 2) dbserver.replace(0, dbserver.find("://"), "https");
      std::string affinity = R"("dbServerAffinity":")" + dbserver + R"(")";
      if (listed.find(R"("endpoint":")" + w[i].url + R"(")") == std::string::npos ||
          listed.find(affinity) == std::string::npos) {
        return false;
      }
    }
    return true;
  })) << listed;

  // The workers' queue peers are verified against the client-CA file's
  // content exactly as it is, trailing line break included.
  ASSERT_EQ(masters.Do("POST", m[leader].url + "/_api/worker/configure", jwt, R"({"endpoint":"https://127.0.0.1:1"})"),
            200)
      << masters.last_body();
  std::string configuration = masters.last_body();
  auto parsed = json::Parse(configuration);
  ASSERT_TRUE(parsed && parsed->kind() == json::Kind::kObject);
  const json::Value* mq = parsed->Find("mq");
  const json::Value* auth = mq != nullptr && mq->kind() == json::Kind::kObject ? mq->Find("authentication") : nullptr;
  const json::Value* ca_pem =
      auth != nullptr && auth->kind() == json::Kind::kObject ? auth->Find("caCertificate") : nullptr;
  ASSERT_NE(ca_pem, nullptr) << configuration;
  EXPECT_EQ(ca_pem->string(), ReadFile(s.Path("client-auth-ca.crt")));

  for (auto& worker : w) {
    EXPECT_EQ(p.Stop(*worker.child), 0) << worker.child->err();
    EXPECT_FALSE(Exists(worker.pid_file));
  }
  for (auto& master : m) {
    EXPECT_EQ(p.Stop(*master.child), 0) << master.child->err();
    EXPECT_FALSE(Exists(master.pid_file));
  }
  EXPECT_EQ(p.Stop(emulator.child), 0);
}

TEST(RunWorkerWithEmulator, ACertificateNearItsExpiryRestartsTheWorkerWhichThenGetsANewOne) {
  Secrets s;
  Processes p;
  Emulator emulator(p, s);
  ASSERT_FALSE(emulator.Url("dbservers", 0).empty()) << emulator.child.err();
  Master m;
  m.pid_file = s.Path("master.pid");
  m.child = &p.Start(VZ_BINARY, MasterArgs(s, emulator, m, m.url, {"--worker.cert-valid-for=2h"}));
  ASSERT_TRUE(p.UntilLogged(*m.child, "Just became leader")) << m.child->err();

  std::string expiries[2];
  for (std::string& expires : expiries) {
    Worker w;
    w.pid_file = s.Path("worker.pid");
    Child& worker = p.Start(VZ_BINARY, WorkerArgs(s, w, m.url, emulator.Url("dbservers", 0)));
    std::optional<int> status;
    ASSERT_TRUE(p.Until([&] {
      if (!worker.ReadFor(10)) status = worker.Wait();
      return status.has_value();
    }, std::chrono::seconds(180))) << worker.err();  // a start beside the whole suite on two cores
    EXPECT_EQ(status, 0) << worker.err();
    EXPECT_THAT(worker.err(), HasSubstr("TLS Certificate will expire soon ("));
    EXPECT_THAT(worker.err(), HasSubstr("Restarting..."));
    EXPECT_THAT(worker.err(), Not(HasSubstr("Failed to run worker services")));
    EXPECT_FALSE(Exists(w.pid_file));
    std::string log = worker.err();
    size_t at = log.find("Serving the TLS certificate issued by the master");
    ASSERT_NE(at, std::string::npos) << log;
    size_t field = log.find("expires=", at);
    ASSERT_NE(field, std::string::npos);
    expires = log.substr(field + 8, log.find_first_of(" \n", field) - field - 8);
    // Certificates are issued to the second; the next start must not share it.
    if (&expires == &expiries[0]) {
      auto second_later = Clock::now() + std::chrono::milliseconds(1100);
      p.Until([&] { return Clock::now() > second_later; });
    }
  }
  EXPECT_LT(expiries[0], expiries[1]) << "the second start got the first one's certificate";

  EXPECT_EQ(p.Stop(*m.child), 0) << m.child->err();
  EXPECT_EQ(p.Stop(emulator.child), 0);
}

// Every process stops within 30 s of SIGTERM, with status 0, whatever its
// peers do: a master after its cluster is gone, a worker after its cluster
// and its masters are gone.
TEST(RunWithEmulator, MastersAndWorkersStopWithin30sOfSIGTERMWhenTheirPeersAreGone) {
  Secrets s;
  Processes p;
  Emulator emulator(p, s);
  ASSERT_FALSE(emulator.Url("dbservers", 0).empty()) << emulator.child.err();
  Master m[2];
  std::string all = m[0].url + "," + m[1].url;
  for (int i = 0; i < 2; ++i) {
    m[i].pid_file = s.Path("master" + std::to_string(i) + ".pid");
    m[i].child = &p.Start(VZ_BINARY, MasterArgs(s, emulator, m[i], all));
  }
  Worker w;
  w.pid_file = s.Path("worker.pid");
  w.child = &p.Start(VZ_BINARY, WorkerArgs(s, w, all, emulator.Url("dbservers", 0)));
  auto leads = [&](int i) { return m[i].child->err().find("Just became leader") != std::string::npos; };
  ASSERT_TRUE(p.Until([&] { return leads(0) || leads(1); })) << m[0].child->err() << m[1].child->err();
  // Registered: on its stop the worker unregisters, from masters that are gone.
  const int leader = leads(0) ? 0 : 1;
  Https masters(ReadFile(s.Path("tls-ca.crt")));
  ASSERT_TRUE(p.Until([&] {
    return masters.Get(m[leader].url + "/_api/worker", s.MasterAuthorization()) == 200 &&
           masters.last_body().find(R"("endpoint":")" + w.url + R"(")") != std::string::npos;
  })) << masters.last_body() << w.child->err();

  // SIGTERM, then the exit status, which must come within 30 s.
  auto stop = [&](Child& c) {
    c.Signal(SIGTERM);
    const auto signalled = Clock::now();
    std::optional<int> status;
    p.Until([&] {
      if (!c.ReadFor(10)) status = c.Wait();
      return status.has_value();
    }, std::chrono::seconds(60));
    EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(30)) << c.err();
    return status;
  };
  // Waits that long, reading the processes' output meanwhile.
  auto pause = [&](std::chrono::seconds d) {
    const auto until = Clock::now() + d;
    p.Until([&] { return Clock::now() > until; });
  };
  // The cluster goes first. The processes meet it gone in their loops: the
  // leader's agency reads and writes, the worker's registration, renewed
  // every 20 s, that the leader cannot write.
  EXPECT_EQ(p.Stop(emulator.child), 0);
  pause(std::chrono::seconds(25));
  EXPECT_EQ(stop(*m[leader].child), 0) << m[leader].child->err();
  EXPECT_EQ(stop(*m[1 - leader].child), 0) << m[1 - leader].child->err();
  EXPECT_FALSE(Exists(m[0].pid_file));
  EXPECT_FALSE(Exists(m[1].pid_file));
  // The worker, with neither cluster nor masters.
  pause(std::chrono::seconds(5));
  EXPECT_EQ(stop(*w.child), 0) << w.child->err();
  EXPECT_FALSE(Exists(w.pid_file));
}

}  // namespace
