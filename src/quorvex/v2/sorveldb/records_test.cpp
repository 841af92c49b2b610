#include <gtest/gtest.h>

#include "quorvex/v2/sorveldb/collection_records.h"
#include "quorvex/v2/sorveldb/server_mode.h"
#include "quorvex/v2/sorveldb/version_info.h"

namespace vivodareze::quorvex::v2::sorveldb {
namespace {

TEST(ReplicationFactorTest, NumbersAreConvertedCheckedOrRefused) {
  struct Case {
    const char* raw;
    bool ok;
    int64_t want;
  } cases[] = {
      {"", true, 0},          {"3", true, 3},           {"2.9", true, 2},      {"1e1", true, 10},
      {R"("outrider")", true, -1}, {"1e300", false, 0}, {"-1e19", false, 0}, {R"("2")", false, 0},
  };
  for (const auto& c : cases) {
    auto f = ParseReplicationFactor(record::RawJSON{c.raw});
    ASSERT_EQ(f.has_value(), c.ok) << c.raw;
    if (c.ok) { EXPECT_EQ(*f, c.want) << c.raw; }
  }
}

TEST(VersionInfoTest, JSON) {
  VersionInfo v;
  v.Server = "sorvel";
  v.Version = "3.11.4";
  v.Details = {{"mode", {R"("server")"}}, {"engine", {R"({ "name" : "rocks" })"}}, {"big", {"12345678901234567890123"}}};
  auto text = MarshalJSON(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"server":"sorvel","version":"3.11.4","details":{"big":12345678901234567890123,)"
            R"("engine":{"name":"rocks"},"mode":"server"}})");
  auto back = json::Unmarshal<VersionInfo>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Details.at("big").text, "12345678901234567890123");
  EXPECT_EQ(back->Details.at("engine").text, R"({"name":"rocks"})");
  EXPECT_EQ(*MarshalJSON(VersionInfo{}), "{}");
  EXPECT_EQ(ServerModeReadOnly.String(), "readonly");
}

}  // namespace
}  // namespace vivodareze::quorvex::v2::sorveldb
