// The memory of an agency read whatever the agency (or a proxy in front of
// it) answers: decoding takes at most a small multiple of the answer, and
// what does not fit the read fails early.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/json/testing/heap_meter.h"
#include "platform/json/testing/texts.h"
#include "platform/record/fields.h"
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

}  // namespace
}  // namespace vivodareze::quorvex::agency
