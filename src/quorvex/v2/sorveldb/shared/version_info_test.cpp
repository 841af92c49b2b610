#include "quorvex/v2/sorveldb/shared/version_info.h"

#include <gtest/gtest.h>

#include "platform/json/binding.h"
#include "quorvex/v2/sorveldb/shared/server_mode.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {
namespace {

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
}  // namespace vivodareze::quorvex::v2::sorveldb::shared
