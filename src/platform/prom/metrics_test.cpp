/*
 * Exercises counters, gauges, summaries and the registry through their public calls, including a
 * round trip through the text format. The summary tests pass in a manual clock and advance it
 * themselves, so ageing is checked without waiting. All but the last test build their own registry
 * or metrics; that one reads the process-wide registry.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/prom/metric.h"
#include "platform/prom/summary.h"
#include "platform/prom/text.h"

namespace vivodareze::prom {
namespace {

// The result points into fs, so the vector must outlive it; callers keep the families in a
// variable for that reason.
const MetricFamily* Find(const std::vector<MetricFamily>& fs, std::string_view name) {
  for (const auto& f : fs) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(Registry, ExpositionOfCounterVectorAndSummaryParsesBack) {
  ManualClock clock;
  Registry reg;
  auto bytes = std::make_shared<CounterVec>(std::vector<std::string>{"group", "addr"});
  // The help holds one backslash and one newline, both of which the text format must escape and
  // the parser restore.
  ASSERT_TRUE(reg.Register(MakeCollector({"vivodareze", "client", "bytes_in", "Bytes \\ received\nfrom peers"}, bytes)));
  SummaryOpts so;
  so.clock = &clock;
  auto latency = std::make_shared<Summary>(so);
  ASSERT_TRUE(reg.Register(MakeCollector({"vivodareze", "master", "latency", "Latency"}, latency)));

  bytes->WithLabelValues({"internal", "10.0.0.1:8629"}).Add(10);
  // The same label values reach the same child, so 10 and 1 add up to the 11 expected below.
  bytes->WithLabelValues({"internal", "10.0.0.1:8629"}).Inc();
  bytes->WithLabelValues({"external", "say \"hi\"\\\n"}).Add(2.5);
  for (int i = 1; i <= 100; ++i) latency->Observe(i);

  std::string text = WriteText(reg.Gather());
  EXPECT_NE(text.find("# HELP vivodareze_client_bytes_in Bytes \\\\ received\\nfrom peers\n"
                      "# TYPE vivodareze_client_bytes_in counter\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("vivodareze_client_bytes_in{group=\"external\",addr=\"say \\\"hi\\\"\\\\\\n\"} 2.5\n"),
            std::string::npos)
      << text;

  auto parsed = ParseText(text);
  ASSERT_TRUE(parsed) << parsed.error().Text() << "\n" << text;
  const MetricFamily* c = Find(*parsed, "vivodareze_client_bytes_in");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->type, MetricType::kCounter);
  EXPECT_EQ(c->help, "Bytes \\ received\nfrom peers");
  ASSERT_EQ(c->metrics.size(), 2u);
  // "external" sorts before "internal", so the child created second comes first.
  EXPECT_EQ(c->metrics[0].Label("addr"), "say \"hi\"\\\n");
  EXPECT_EQ(c->metrics[0].value, 2.5);
  EXPECT_EQ(c->metrics[1].Label("group"), "internal");
  EXPECT_EQ(c->metrics[1].value, 11);

  const MetricFamily* s = Find(*parsed, "vivodareze_master_latency");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->type, MetricType::kSummary);
  ASSERT_EQ(s->metrics.size(), 1u);
  const Metric& m = s->metrics[0];
  EXPECT_EQ(m.sample_count, 100);
  // 1 + 2 + ... + 100 = 100 * 101 / 2 = 5050.
  EXPECT_EQ(m.sample_sum, 5050);
  ASSERT_EQ(m.quantiles.size(), 3u);
  EXPECT_EQ(m.quantiles[0].quantile, 0.5);
  // For the values 1 to 100, each quantile lies close to its own percentage; the tolerance of 1
  // leaves room for how the rank is rounded.
  EXPECT_NEAR(m.quantiles[0].value, 50, 1);
  EXPECT_NEAR(m.quantiles[1].value, 90, 1);
  EXPECT_NEAR(m.quantiles[2].value, 99, 1);
}

TEST(Summary, QuantilesForgetOldObservationsButTotalsStay) {
  ManualClock clock;
  SummaryOpts so;
  so.clock = &clock;
  Summary s(so);
  for (int i = 0; i < 10; ++i) s.Observe(1000);
  clock.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 10; ++i) s.Observe(1);
  // Still inside the window: the old values count.
  Metric m = s.Snapshot();
  // Half of the 20 values are 1000, so the highest quantile shows whether the first batch still
  // counts.
  EXPECT_EQ(m.quantiles[2].value, 1000);
  // The first batch has aged out; only the second remains.
  clock.Advance(std::chrono::minutes(6));
  // The first batch is now 11 minutes old and the second 6.
  m = s.Snapshot();
  EXPECT_EQ(m.quantiles[2].value, 1);
  // Everything aged out: quantiles are NaN, count and sum remain.
  clock.Advance(std::chrono::hours(1));
  m = s.Snapshot();
  EXPECT_TRUE(std::isnan(m.quantiles[0].value));
  EXPECT_EQ(m.sample_count, 20);
  // 10 * 1000 + 10 * 1 = 10010: ageing does not reduce the sum.
  EXPECT_EQ(m.sample_sum, 10010);
}

TEST(Summary, ManyObservationsStayBoundedAndAccurate) {
  ManualClock clock;
  SummaryOpts so;
  so.clock = &clock;
  so.bucket_capacity = 512;
  Summary s(so);
  // Each value from 0 to 999 occurs 100 times, which puts the true median near 500 and the 0.9
  // quantile near 900. There are far more observations than the capacity of 512, hence the wider
  // tolerances.
  for (int i = 0; i < 100000; ++i) s.Observe(i % 1000);
  Metric m = s.Snapshot();
  EXPECT_NEAR(m.quantiles[0].value, 500, 60);
  EXPECT_NEAR(m.quantiles[1].value, 900, 40);
}

TEST(Registry, RefusesDuplicateAndInvalidNames) {
  Registry reg;
  ASSERT_TRUE(reg.Register(MakeCollector({"a", "", "b", "h"}, std::make_shared<Counter>())));
  // Both full names are "a_b"; a different type and help do not make the second one acceptable.
  auto dup = reg.Register(MakeCollector({"a", "", "b", "other"}, std::make_shared<Gauge>()));
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().Text().find("duplicate"), std::string::npos);
  // The full name is "a_b-c_d", and the hyphen makes it invalid.
  auto bad = reg.Register(MakeCollector({"a", "b-c", "d", "h"}, std::make_shared<Gauge>()));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("not a valid metric name"), std::string::npos);
}

TEST(Vec, WrongLabelCountIsAnError) {
  GaugeVec v({"state"});
  EXPECT_FALSE(v.GetMetricWithLabelValues({}));
  EXPECT_FALSE(v.GetMetricWithLabelValues({"a", "b"}));
  auto g = v.GetMetricWithLabelValues({"running"});
  ASSERT_TRUE(g);
  (*g)->Set(3);
  // Finds the child set through the pointer above, which shows that both lookups share it.
  EXPECT_EQ(v.WithLabelValues({"running"}).Value(), 3);
  // The death test runs the call in a child process, so the abort does not end this one, and
  // matches the message on standard error.
  EXPECT_DEATH(v.WithLabelValues({"a", "b"}), "inconsistent label cardinality");
}

TEST(Counter, IgnoresNegativeAdds) {
  Counter c;
  c.Add(2);
  c.Add(-1);
  // Had NaN been added, the value would be NaN and the comparison with 2 would fail.
  c.Add(std::nan(""));
  EXPECT_EQ(c.Value(), 2);
}

TEST(Registry, DefaultRegistryHoldsProcessMetrics) {
  auto fs = DefaultRegistry().Gather();
  const MetricFamily* fds = Find(fs, "process_open_fds");
  ASSERT_NE(fds, nullptr);
  // A running process that is reading /proc has at least one descriptor open, so zero would mean
  // the reading failed.
  EXPECT_GT(fds->metrics.at(0).value, 0);
  EXPECT_NE(Find(fs, "process_resident_memory_bytes"), nullptr);
  EXPECT_TRUE(ParseText(WriteText(fs)));
}

}  // namespace
}  // namespace vivodareze::prom
