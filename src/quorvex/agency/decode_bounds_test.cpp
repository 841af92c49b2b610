// The memory of an agency read whatever the agency (or a proxy in front of
// it) answers: decoding takes at most a small multiple of the answer, and
// what does not fit the read fails early.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/json/testing/heap_meter.h"
#include "platform/json/testing/texts.h"
#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex::agency {
namespace {

using json::testing::HeapPeak;

struct Cell {
  std::string Data;
  static constexpr auto Fields() { return record::Table(record::MakeField("data", &Cell::Data)); }
};

// Answers of 20 MiB read as the masters read their keys. Before the decode
// read straight from the text these took 15 to 47 times the answer.
TEST(AgencyDecodeBoundsTest, AReadTakesAtMostTwiceItsAnswerBesideTheAnswer) {
  constexpr size_t kMiB = size_t{1} << 20;
  const Key masters{"sorvel", "vivodareze", "masters"};
  enum Into { kMembers, kRaw, kCell };
  struct Case {
    const char* name;
    std::string body;
    Into into;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({"strings where objects belong", "[" + json::testing::Repeated("\"\"", 20 * kMiB / 3) + "]", kMembers, false});
  cases.push_back({"many members under the key",
                   "[{\"sorvel\":{\"vivodareze\":{\"masters\":{" +
                       json::testing::Repeated("\"m\":\"http://10.0.0.1:8629\"", 20 * kMiB / 30) + "}}}}]",
                   kMembers, true});
  cases.push_back({"a large value read raw",
                   "[{\"sorvel\":{\"vivodareze\":{\"masters\":[" + json::testing::Repeated("\"\"", 20 * kMiB / 3) + "]}}}]", kRaw,
                   true});
  cases.push_back({"a cell among much else",
                   "[{\"sorvel\":{\"vivodareze\":{\"masters\":{\"data\":\"x\",\"other\":[" +
                       json::testing::Repeated("[]", 20 * kMiB / 3) + "]}}}}]",
                   kCell, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<int64_t>(c.body.size());
    // The scripted answer is held before the measure starts and handed over
    // without a copy: the measure sees the decode alone.
    auto conn = std::make_shared<testing::ScriptedConnection>();
    conn->Push({200, std::move(c.body)});
    auto agency = NewAgency(conn);
    std::map<std::string, record::RawJSON> members;
    record::RawJSON raw;
    Cell cell;
    HeapPeak peak;
    Result<void> read;
    switch (c.into) {
      case kMembers: read = agency->ReadKey(Context::Background(), masters, TargetOf(&members)); break;
      case kRaw: read = agency->ReadKey(Context::Background(), masters, TargetOf(&raw)); break;
      case kCell: read = agency->ReadKey(Context::Background(), masters, TargetOf(&cell)); break;
    }
    EXPECT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().Text());
    EXPECT_LT(peak.Bytes(), 2 * size + (int64_t{1} << 20)) << "peak " << peak.Bytes() << " for " << size;
  }
}

// Shaped like the masters' shard records: a few stored members, more that
// live in memory only, so that an empty object becomes a record many times
// its text.
struct ShardChannels {
  std::string Data;
  std::string Control;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("data", &ShardChannels::Data), record::MakeField("control", &ShardChannels::Control));
  }
};
struct Shard {
  std::string Database;
  std::string Collection;
  int64_t ShardIndex = 0;
  ShardChannels Channels;
  std::string State;
  bool Reset = false;
  std::string StatusMessage;
  record::Timestamp LastMessage;
  record::Timestamp LastDataChange;
  std::optional<record::Timestamp> InSyncAt;
  static constexpr auto Fields() {
    using R = Shard;
    return record::Table(record::MakeField("database", &R::Database), record::MakeField("collection", &R::Collection),
                         record::MakeField("shardIndex", &R::ShardIndex), record::MakeField("channels", &R::Channels),
                         record::MakeField("state", &R::State, record::kOmitEmpty),
                         record::MakeField("reset", &R::Reset));
  }
};

// `count` members "<prefix><i>": value, joined by ",".
std::string Members(std::string_view prefix, std::string_view value, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), "\"{}{}\":{}", prefix, i, value);
  }
  return out;
}

// Trees of tiny members read into maps and lists, whose every member becomes
// a node or a record: before the bound, distinct members of 8 bytes read
// into a map of raw members took 9.4 times their text. A value that would
// outgrow three times its text fails; the masters' real trees (a shard map
// here) read whole within it.
TEST(AgencyDecodeBoundsTest, TinyMembersFailBeforeTheyOutgrowTheBound) {
  constexpr size_t kMiB = size_t{1} << 20;
  const Key key{"sorvel", "vivodareze", "state"};
  enum Into { kRawMap, kShardMap, kShardList };
  struct Case {
    const char* name;
    std::string tree;
    Into into;
    bool ok;
  };
  const std::string shard =
      R"({"database":"database","collection":"collection","shardIndex":1,"channels":{"data":)"
      R"("vivodareze-data-0123456789abcdef-s1","control":"vivodareze-control-0123456789abcdef-s1"},)"
      R"("state":"running","reset":false})";
  std::vector<Case> cases;
  cases.push_back({"distinct empty strings into a map", "{" + Members("k", "\"\"", 20 * kMiB / 11) + "}", kRawMap, false});
  cases.push_back({"empty objects into a map of records", "{" + Members("k", "{}", 20 * kMiB / 11) + "}", kShardMap, false});
  cases.push_back({"empty objects into a list of records", "[" + json::testing::Repeated("{}", 20 * kMiB / 3) + "]",
                   kShardList, false});
  cases.push_back({"shard records into a map of records",
                   "{" + Members("database:collection:", shard, 20 * kMiB / (shard.size() + 30)) + "}", kShardMap, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = static_cast<int64_t>(c.tree.size());
    auto conn = std::make_shared<testing::ScriptedConnection>();
    conn->Push({200, R"([{"sorvel":{"vivodareze":{"state":)" + c.tree + "}}}]"});
    c.tree = std::string();
    auto agency = NewAgency(conn);
    std::map<std::string, record::RawJSON> raw;
    std::map<std::string, Shard> shards;
    std::vector<Shard> list;
    HeapPeak peak;
    Result<void> read;
    switch (c.into) {
      case kRawMap: read = agency->ReadKey(Context::Background(), key, TargetOf(&raw)); break;
      case kShardMap: read = agency->ReadKey(Context::Background(), key, TargetOf(&shards)); break;
      case kShardList: read = agency->ReadKey(Context::Background(), key, TargetOf(&list)); break;
    }
    const int64_t bytes = peak.Bytes();
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().Text());
    if (c.ok) {
      EXPECT_EQ(shards.size(), 20 * kMiB / (shard.size() + 30));
    } else {
      EXPECT_NE(read.error().Text().find("would take more than"), std::string::npos) << read.error().Text();
    }
    EXPECT_LT(bytes, 3 * size + 2 * static_cast<int64_t>(kMiB)) << "peak " << bytes << " for " << size;
  }
}

}  // namespace
}  // namespace vivodareze::quorvex::agency
