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

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vivodareze::testing::Child;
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

// A port the system chose: bound to port 0 and released at once.
int FreePort(int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ::close(fd);
  return port;
}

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

// GET requests as a master's peers make them: a bearer JWT of the masters'
// secret, TLS verified against one CA.
class Https {
 public:
  explicit Https(const std::string& ca_pem) {
    httpclient::TransportOptions t;
    t.connect_timeout = std::chrono::seconds(5);
    t.tls = httpclient::TLSSettings{.ca_pem = ca_pem};
    transport_ = *httpclient::Transport::New(t);
  }

  // The status; 0 when no answer came (a TLS chain that does not verify).
  int Get(const std::string& url, const std::string& authorization) {
    httpclient::Request req;
    req.method = "GET";
    req.url = url;
    if (!authorization.empty()) req.headers.push_back({"Authorization", authorization});
    auto ctx = vivodareze::WithTimeout(vivodareze::Context::Background(), std::chrono::seconds(10));
    auto r = transport_->Do(ctx.ctx, req);
    last_error_ = r ? "" : r.error().Text();
    return r ? r->status : 0;
  }
  std::string Post(const std::string& url, const std::string& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.body = std::make_shared<const std::string>(body);
    req.headers.push_back({"Authorization", "Basic cm9vdDo="});  // root, empty password
    auto ctx = vivodareze::WithTimeout(vivodareze::Context::Background(), std::chrono::seconds(10));
    auto r = transport_->Do(ctx.ctx, req);
    return r ? r->body : "";
  }
  const std::string& last_error() const { return last_error_; }

 private:
  std::shared_ptr<httpclient::Transport> transport_;
  std::string last_error_;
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
  json::Value endpoints;

  Emulator(Processes& p, const Secrets& s)
      : child(p.Start(VZ_EMULATOR_BINARY, {"--agents=1", "--coordinators=1", "--dbservers=3",
                                           "--jwt-secret-file=" + s.Path("cluster.jwt")})) {
    if (child.WaitForOutput("\n")) {
      auto v = json::Parse(child.out().substr(0, child.out().find('\n')));
      if (v) endpoints = std::move(*v);
    }
  }
  std::string Url(const char* role, size_t i) const {
    const json::Value* list = endpoints.kind() == json::Kind::kObject ? endpoints.Find(role) : nullptr;
    return list != nullptr && list->items().size() > i ? list->items()[i].string() : "";
  }
  // The value under /sorveldb/vivodareze/<key> in the agency, as JSON text.
  std::optional<json::Value> Agency(Https& http, const std::string& key) const {
    auto v = json::Parse(http.Post(Url("agents", 0) + "/_api/agency/read", R"([["/sorveldb/vivodareze/)" + key + R"("]])"));
    if (!v || v->kind() != json::Kind::kArray || v->items().empty()) return std::nullopt;
    const json::Value* node = &v->items()[0];
    for (const char* name : {"sorveldb", "vivodareze"}) {
      node = node->kind() == json::Kind::kObject ? node->Find(name) : nullptr;
      if (node == nullptr) return std::nullopt;
    }
    node = node->kind() == json::Kind::kObject ? node->Find(key) : nullptr;
    if (node == nullptr) return std::nullopt;
    return *node;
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

// ---- Masters and workers against the emulator ----------------------------------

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

  // The leader is healthy; the other is not ready and says so; both answer
  // over TLS with the keyfile's certificate.
  Https https(ReadFile(s.Path("tls-ca.crt")));
  EXPECT_TRUE(p.Until([&] { return https.Get(m[leader].url + "/_api/health", s.MasterAuthorization()) == 200; }))
      << https.last_error();
  EXPECT_EQ(https.Get(m[other].url + "/_api/health", s.MasterAuthorization()), 503);
  EXPECT_FALSE(leads(other));

  // The cell outlives its holder by its lifetime (30 s); the next election
  // round after it takes it over.
  m[leader].child->Signal(SIGKILL);
  auto killed = Clock::now();
  ASSERT_TRUE(p.Until([&] { return leads(other); }, std::chrono::seconds(40))) << m[other].child->err();
  EXPECT_LT(Clock::now() - killed, std::chrono::seconds(35));
  EXPECT_TRUE(p.Until([&] { return https.Get(m[other].url + "/_api/health", s.MasterAuthorization()) == 200; }));

  EXPECT_EQ(p.Stop(*m[other].child), 0) << m[other].child->err();
  EXPECT_FALSE(Exists(m[other].pid_file));
  EXPECT_EQ(p.Stop(emulator.child), 0);
}

}  // namespace
