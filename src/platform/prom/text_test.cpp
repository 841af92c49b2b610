/*
 * Checks the text parser and the JSON writer from outside, through their public functions. One
 * test reads a full exposition and inspects the resulting families, and a table pairs bad inputs
 * with the errors they must give. Another feeds in cut-off and random-looking input just to see
 * that the parser returns. The JSON test compares part of the output as exact text, then parses
 * the rest and looks members up by path.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/value.h"
#include "platform/prom/text.h"

namespace vivodareze::prom {
namespace {

// The input mixes the layouts the parser must accept: a trailing comma, blanks around label names
// and '=', an empty line, a timestamp, and samples without a TYPE line.
TEST(ParseText, ReadsFamiliesTypesLabelsAndSpecialValues) {
  const char* text = R"(# A plain comment
# HELP http_requests_total The total number of requests.
# TYPE http_requests_total counter
http_requests_total{method="post",code="200",} 1027 1395066363000
http_requests_total{ method = "post" , code="400"} 3

# TYPE temp gauge
temp -Inf
no_type_metric NaN
# TYPE rpc_duration_seconds summary
rpc_duration_seconds{quantile="0.5"} 4773
rpc_duration_seconds{quantile="0.99"} NaN
rpc_duration_seconds_sum 1.7560473e+07
rpc_duration_seconds_count 2693
# TYPE lat histogram
lat_bucket{le="0.1"} 3
lat_bucket{le="+Inf"} 5
lat_sum 1.5
lat_count 5
big +Inf
)";
  auto r = ParseText(text);
  ASSERT_TRUE(r) << r.error().Text();
  const auto& fs = *r;
  // The _sum, _count and _bucket lines join rpc_duration_seconds and lat, so they add no families;
  // no_type_metric and big each make an untyped one.
  ASSERT_EQ(fs.size(), 6u);
  EXPECT_EQ(fs[0].name, "http_requests_total");
  EXPECT_EQ(fs[0].help, "The total number of requests.");
  EXPECT_EQ(fs[0].type, MetricType::kCounter);
  ASSERT_EQ(fs[0].metrics.size(), 2u);
  EXPECT_EQ(fs[0].metrics[0].Label("code"), "200");
  EXPECT_EQ(fs[0].metrics[0].timestamp_ms, 1395066363000);
  EXPECT_EQ(fs[0].metrics[1].value, 3);
  EXPECT_EQ(fs[1].type, MetricType::kGauge);
  EXPECT_TRUE(std::isinf(fs[1].metrics[0].value) && fs[1].metrics[0].value < 0);
  EXPECT_EQ(fs[2].type, MetricType::kUntyped);
  EXPECT_TRUE(std::isnan(fs[2].metrics[0].value));
  // Four lines end up in this one metric. Its labels are empty because the parser moves quantile
  // out of them and into quantiles.
  const Metric& s = fs[3].metrics.at(0);
  ASSERT_EQ(s.quantiles.size(), 2u);
  EXPECT_EQ(s.quantiles[0].value, 4773);
  EXPECT_TRUE(std::isnan(s.quantiles[1].value));
  EXPECT_EQ(s.sample_sum, 1.7560473e+07);
  EXPECT_EQ(s.sample_count, 2693);
  EXPECT_TRUE(s.labels.empty());
  const Metric& h = fs[4].metrics.at(0);
  ASSERT_EQ(h.buckets.size(), 2u);
  EXPECT_TRUE(std::isinf(h.buckets[1].upper_bound));
  EXPECT_EQ(h.sample_count, 5);
  EXPECT_TRUE(std::isinf(fs[5].metrics[0].value));
}

// want starts with the line number and goes on with the beginning of the reason, so a case also
// proves that lines are counted correctly. An empty want marks input that must parse.
TEST(ParseText, BadInputGivesLineNumberAndReason) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"ok 1\nbad{a=\"x\" 1\n", "line 2: expected ',' or '}'"},
      {"m{a=\"x} 1\n", "line 1: unterminated value"},
      {"m{a=\"\\q\"} 1\n", "line 1: invalid escape sequence"},
      {"m abc\n", "line 1: expected a float as value, got \"abc\""},
      {"m\n", "line 1: expected a value"},
      {"m 1 2 3\n", "line 1: unexpected text after the timestamp"},
      {"m 1 1.5\n", "line 1: expected an integer as timestamp"},
      {"m{a=\"1\",a=\"2\"} 1\n", "line 1: duplicate label name"},
      {"m{1a=\"x\"} 1\n", "line 1: invalid label name"},
      {"9m 1\n", "line 1: invalid metric name"},
      {"m-x 1\n", "line 1: invalid metric name"},
      {"# TYPE m counter\n# TYPE m gauge\n", "line 2: second TYPE line"},
      {"m 1\n# TYPE m counter\n", "line 2: TYPE line for metric name \"m\" after its samples"},
      {"# TYPE m bogus\n", "line 1: unknown metric type"},
      {"# HELP m a\n# HELP m b\n", "line 2: second HELP line"},
      {"m 1\nm 2\n", "line 2: second sample for the same metric"},
      {"# TYPE s summary\ns 1\n", "line 2: expected a \"quantile\" label"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n", "line 2: expected a float as \"quantile\" label"},
      {"# TYPE h histogram\nh 1\n", "line 2: expected a \"le\" label"},
      {"m{a=\"x\"", "line 1: expected ',' or '}'"},
      {"m 1e999999999999\n", ""},  // out of range is +Inf, as other readers take it
  };
  for (const auto& c : cases) {
    auto r = ParseText(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    // An ASSERT is needed because the next check reads r.error(), which calls for a failed result.
    // It also ends the test, leaving later cases unrun.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().Text().find("text format parsing error in " + c.want), std::string::npos)
        << c.text << " -> " << r.error().Text();
  }
}

TEST(ParseText, SurvivesArbitraryBytes) {
  // Every prefix of a valid exposition, and some noise, parses or fails cleanly.
  std::string text = "# HELP a h\n# TYPE a summary\na{quantile=\"0.5\",x=\"\\\"\"} 1\na_sum 2\na_count 3\n";
  // The prefixes stop the parser at each possible point, such as inside a label value or straight
  // after a backslash. The results are ignored; a crash or an exception is what would fail the
  // test.
  for (size_t n = 0; n <= text.size(); ++n) (void)ParseText(text.substr(0, n));
  // As 7919 is odd, i * 7919 modulo 256 goes through all 256 byte values in every 256 steps, so
  // the noise holds newlines, quotes, zero bytes and bytes above 127.
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += static_cast<char>((i * 7919) % 256);
  (void)ParseText(noise);
  SUCCEED();
}

// The families are added out of name order, so that the output shows the sorting.
TEST(WriteJSON, FollowsTheMetricsJSONShape) {
  std::vector<MetricFamily> fs;
  fs.push_back({"z_hist", "H", MetricType::kHistogram, {Metric{}}});
  Metric plain;
  plain.value = 7;
  fs.push_back({"a_counter", "Count <all>", MetricType::kCounter, {plain}});
  Metric sum;
  sum.labels = {{"z", "1"}, {"b", "2"}};
  sum.sample_count = 2;
  sum.sample_sum = 3;
  sum.quantiles = {{0.5, 1}, {0.9, std::nan("")}, {0.99, 2}};
  fs.push_back({"m_summary", "", MetricType::kSummary, {sum}});
  Metric empty_summary;
  empty_summary.quantiles = {{0.5, std::nan("")}};
  fs.push_back({"n_summary", "", MetricType::kSummary, {empty_summary}});

  std::string out = WriteJSON(fs);
  EXPECT_EQ(out.substr(0, out.find(",\"m_summary\"")),
            R"({"a_counter":{"help":"Count \u003call\u003e","type":"counter","samples":[{"value":7}]})");
  auto j = json::Parse(out);
  ASSERT_TRUE(j.has_value()) << out;
  // The member at a path of keys; a missing one fails the test.
  auto at = [](const json::Value& v, std::initializer_list<std::string_view> keys) -> const json::Value& {
    // Static, so that the reference returned for a missing member stays valid after the lambda
    // ends.
    static const json::Value missing;
    const json::Value* cur = &v;
    for (std::string_view k : keys) {
      cur = cur->Find(k);
      if (cur == nullptr) {
        ADD_FAILURE() << "no member " << k;
        return missing;
      }
    }
    return *cur;
  };
  auto s = at(*j, {"m_summary", "samples"}).items();
  // Two finite quantiles come first, then the count and the sum: s[0] and s[1] are quantiles, s[2]
  // is the count and s[3] the sum.
  ASSERT_EQ(s.size(), 4u);  // the NaN quantile is left out
  auto number = [](const json::Value& v) { return std::stod(std::string(v.number_text())); };
  EXPECT_EQ(number(at(s[0], {"quantile"})), 0.5);
  EXPECT_EQ(at(s[2], {"type"}).string(), "count");
  EXPECT_EQ(at(s[3], {"type"}).string(), "sum");
  EXPECT_EQ(number(at(s[3], {"value"})), 3);
  // The labels were given as z, b and come out sorted by name. The quantile has its own member and
  // is not among them.
  EXPECT_EQ(at(s[0], {"labels"}).raw(), R"({"b":"2","z":"1"})");
  // Its only quantile is NaN and is dropped, which leaves the count and the sum, both zero.
  EXPECT_EQ(at(*j, {"n_summary", "samples"}).items().size(), 2u);
  // The histogram holds one metric, yet its samples are null: the JSON form carries its help and
  // type only.
  EXPECT_TRUE(at(*j, {"z_hist", "samples"}).is_null());
  EXPECT_EQ(at(*j, {"z_hist", "type"}).string(), "histogram");
}

}  // namespace
}  // namespace vivodareze::prom
