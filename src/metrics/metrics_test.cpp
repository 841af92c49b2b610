/*
 * Checks metric registration and connection metering through the process-wide registry that
 * programs use. Registration tests compare what the registry gathers with the rows of the metrics
 * table, and death tests provoke the aborts. The connection tests wrap a scripted FakeConn and
 * read the resulting counts by group and address. Since the registry outlives each test, tests use
 * metric names and addresses of their own or compare with an earlier value.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include "metrics/connection.h"
#include "platform/prom/text.h"

namespace vivodareze::metrics {
namespace {

// The families live in a static vector that each call replaces, so a returned pointer is valid
// only until the next call. Gives null when no family has that name.
const prom::MetricFamily* Gathered(std::string_view name) {
  static std::vector<prom::MetricFamily> fs;
  fs = prom::DefaultRegistry().Gather();
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(Register, NamesAndDocumentsMetrics) {
  auto tasks = MustRegisterGaugeVec("master", "tasks", "Number of tasks", {"state"});
  tasks->WithLabelValues({"running"}).Set(4);
  auto workers = MustRegisterGauge("master", "workers", "Number of workers");
  workers->Set(2);

  // All checks through f come before the next Gathered call, which would leave it dangling.
  const prom::MetricFamily* f = Gathered("vivodareze_master_tasks");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->type, prom::MetricType::kGauge);
  EXPECT_EQ(f->metrics.at(0).Label("state"), "running");
  ASSERT_NE(Gathered("vivodareze_master_workers"), nullptr);
  EXPECT_EQ(Gathered("vivodareze_master_workers")->metrics.at(0).value, 2);

  auto table = RegisteredMetrics();
  // Must come before the lookup below, since operator[] on a map would add an empty row for a
  // missing name.
  ASSERT_TRUE(table.count("vivodareze_master_tasks"));
  const MetricInfo& info = table["vivodareze_master_tasks"];
  EXPECT_EQ(info.Component, "master");
  EXPECT_EQ(info.Name, "tasks");
  EXPECT_EQ(info.Help, "Number of tasks");
  EXPECT_EQ(info.Type, "GAUGE");
  EXPECT_EQ(info.Labels, std::vector<std::string>{"state"});
  EXPECT_TRUE(table["vivodareze_master_workers"].Labels.empty());
  // The package's own metrics are there from the start.
  EXPECT_EQ(table["vivodareze_server_auth_failures"].Type, "COUNTER");
  // These rows exist although no test registered them, because metrics.cpp does so during static
  // initialisation. The order of the labels matters, as values are matched to them by position.
  EXPECT_EQ(table["vivodareze_client_connections"].Labels, (std::vector<std::string>{"group", "addr"}));
  EXPECT_EQ(FullName("master", "workers"), "vivodareze_master_workers");
}

TEST(Register, SummaryDefaultsToThreeQuantiles) {
  auto s = MustRegisterSummary("test", "latency", "Latency");
  // No objectives were passed, so these come from the defaults of SummaryOpts.
  EXPECT_EQ(s->objectives(), (std::map<double, double>{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}}));
  auto custom = MustRegisterSummary("test", "latency2", "Latency", std::map<double, double>{{0.75, 0.01}});
  // One entry, not four: a given map replaces the defaults instead of adding to them.
  EXPECT_EQ(custom->objectives().size(), 1u);
  EXPECT_EQ(RegisteredMetrics()["vivodareze_test_latency"].Type, "SUMMARY");
  s->Observe(1);
  // Writes the whole registry as text and parses it back, so the summary's output has to be
  // readable along with every other metric registered so far.
  auto parsed = prom::ParseText(prom::WriteText(prom::DefaultRegistry().Gather()));
  ASSERT_TRUE(parsed) << parsed.error().Text();
}

TEST(RegisterDeathTest, DuplicateAborts) {
  MustRegisterCounter("test", "dup", "Once");
  // The statement runs in a child process, so the abort does not end the test program. The pattern
  // is matched against standard error, where Register prints its reason before aborting.
  EXPECT_DEATH(MustRegisterCounter("test", "dup", "Twice"), "duplicate metrics collector registration");
  EXPECT_DEATH(MustRegisterGauge("test", "bad-name", "x"), "not a valid metric name");
  // This message comes from Register's own label loop, before the registry sees the metric; the
  // two above come from the registry.
  EXPECT_DEATH(MustRegisterGaugeVec("test", "bad_label", "x", {"a-b"}), "not a valid label name");
}

TEST(AuthFailures, IsTheServerCounter) {
  // The counter is shared by the whole process, so the test compares with its earlier value
  // instead of assuming zero.
  double before = AuthFailuresCounter().Value();
  AuthFailuresCounter().Inc();
  EXPECT_EQ(Gathered("vivodareze_server_auth_failures")->metrics.at(0).value, before + 1);
}

// A connection whose reads and closes answer what the test sets.
class FakeConn : public Conn {
 public:
  explicit FakeConn(std::string remote) : remote_(std::move(remote)) {}
  // Reports a count without filling the buffer: with read_n 10 and a 64-byte buffer it answers 10,
  // together with read_err.
  IOResult Read(std::span<char> buf) override { return {std::min(buf.size(), read_n), read_err}; }
  IOResult Write(std::span<const char> buf) override { return {buf.size(), {}}; }
  Error Close() override {
    // Only a successful close sets closed_. After a failed one the next call therefore answers
    // close_err again, which lets a test close the same connection repeatedly with different
    // errors.
    if (closed_) {
      return MakeError<NetOpError>("close", "tcp", remote_, New("use of closed network connection"));
    }
    if (close_err) return close_err;
    closed_ = true;
    return {};
  }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }
  std::string RemoteAddr() const override { return remote_; }
  Error SetDeadline(Time) override { return {}; }
  Error SetReadDeadline(Time) override { return {}; }
  Error SetWriteDeadline(Time) override { return {}; }

  size_t read_n = 0;
  Error read_err;
  Error close_err;

 private:
  std::string remote_;
  bool closed_ = false;
};

TEST(MeteredConnection, CountsConnectionsBytesAndFailedCloses) {
  const std::string addr = "10.1.2.3:8629";
  auto a = NewMetricsVivodarezeInternalTransportConnection(std::make_unique<FakeConn>(addr));
  auto fake_b = std::make_unique<FakeConn>(addr);
  // Taken before ownership moves into the wrapper, so the test can still script the fake's
  // answers; use it only while b lives.
  FakeConn* b_raw = fake_b.get();
  auto b = NewMetricsVivodarezeInternalTransportConnection(std::move(fake_b));
  // Wrapping alone counts a connection, before any read or write, and only in the wrapper's own
  // group.
  EXPECT_EQ(GetConnectionStats("internal", addr).connections, 2);
  EXPECT_EQ(GetConnectionStats("external", addr).connections, 0);

  // A read that returns bytes together with an error still counts them.
  b_raw->read_n = 10;
  b_raw->read_err = ErrEOF;
  char buf[64];
  auto r = b->Read(buf);
  EXPECT_EQ(r.n, 10u);
  EXPECT_EQ(r.err, ErrEOF);
  std::string out = "hello";
  b->Write(out);
  EXPECT_EQ(GetConnectionStats("internal", addr).bytes_in, 10);
  // "hello" is five bytes, and the fake accepts a write in full.
  EXPECT_EQ(GetConnectionStats("internal", addr).bytes_out, 5);

  EXPECT_FALSE(a->Close());
  EXPECT_EQ(GetConnectionStats("internal", addr).connections, 1);
  // The second close fails with the closed-connection error and changes nothing.
  Error again = a->Close();
  ASSERT_TRUE(again);
  EXPECT_NE(again.Text().find("use of closed network connection"), std::string::npos);
  EXPECT_EQ(GetConnectionStats("internal", addr).connections, 1);
  EXPECT_EQ(GetConnectionStats("internal", addr).failed_closed, 0);

  // Another network failure on close is counted and keeps the connection counted.
  b_raw->close_err = MakeError<NetOpError>("close", "tcp", addr, MakeError<SystemError>(EIO));
  // The failed close leaves the count at 1, since the fake, and so the connection, is still open.
  EXPECT_TRUE(b->Close());
  EXPECT_EQ(GetConnectionStats("internal", addr).failed_closed, 1);
  EXPECT_EQ(GetConnectionStats("internal", addr).connections, 1);
  // A failure that is not a network-operation error is not counted.
  b_raw->close_err = New("plain");
  EXPECT_TRUE(b->Close());
  EXPECT_EQ(GetConnectionStats("internal", addr).failed_closed, 1);
}

TEST(MeteredConnection, GroupsByPeerKind) {
  // Pairs each wrapping function with the group it must count under; "internal" is covered by the
  // test above.
  struct Case {
    std::unique_ptr<Conn> (*wrap)(std::unique_ptr<Conn>);
    const char* group;
  } cases[] = {
      {NewMetricsCoordinatorTransportConnection, "coordinator"},
      {NewMetricsAgencyTransportConnection, "agency"},
      {NewMetricsDBServerTransportConnection, "dbserver"},
      {NewMetricsVivodarezeExternalTransportConnection, "external"},
  };
  for (const auto& c : cases) {
    // All cases use the same address, yet each count is 1 because connections are counted by group
    // as well as address.
    auto conn = c.wrap(std::make_unique<FakeConn>("h:1"));
    EXPECT_EQ(GetConnectionStats(c.group, "h:1").connections, 1) << c.group;
    EXPECT_EQ(conn->RemoteAddr(), "h:1");
  }
}

}  // namespace
}  // namespace vivodareze::metrics
