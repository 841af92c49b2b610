// Against the emulated cluster: documents written in bulk come back through
// a cursor, each once and byte for byte.
#include <gtest/gtest.h>

#include <set>

#include "cluster-emulator/cluster.h"
#include "quorvex/v2/connection/auth.h"
#include "quorvex/v2/connection/maglev.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/cursor.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::sorveldb {
namespace {

TEST(EmulatorTest, TenThousandDocumentsInBulkAndBackThroughACursor) {
  emulator::EmulatorOptions options;
  options.agents = 1;
  options.coordinators = 2;
  options.dbservers = 2;
  auto cluster = emulator::Cluster::Start(options);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Text();
  auto endpoints = *connection::NewMaglevHashEndpoints((*cluster)->endpoints().coordinators,
                                                       connection::RequestDBNameValueExtractor);
  auto conn = *connection::NewHttpConnection(
      {.Authentication = connection::NewBasicAuth("root", options.root_password), .Endpoint = endpoints});
  auto client = NewClient(conn);
  auto ctx = Context::Background();
  auto db = client->Database(ctx, "_system");
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto coll = (*db)->CreateCollection(ctx, "bulk", nullptr);
  ASSERT_TRUE(coll.has_value()) << coll.error().Text();

  constexpr int kBatches = 10, kPerBatch = 1000;
  for (int b = 0; b < kBatches; ++b) {
    std::string docs = "[";
    for (int i = 0; i < kPerBatch; ++i) {
      if (i) docs += ',';
      docs += fmt::format(R"({{"_key":"k{}","n":{}.50,"tag":"b{}"}})", b * kPerBatch + i, i, b);
    }
    docs += "]";
    auto reader = (*coll)->CreateDocuments(ctx, connection::BodyValue::RawJSON(docs));
    ASSERT_TRUE(reader.has_value()) << reader.error().Text();
    int results = 0;
    while (true) {
      auto r = (*reader)->Read();
      if (shared::IsNoMoreDocuments(r.error)) break;
      ASSERT_FALSE(r.error) << r.error.Text();
      ++results;
    }
    ASSERT_EQ(results, kPerBatch);
  }
  EXPECT_EQ(*(*coll)->Count(ctx), kBatches * kPerBatch);

  QueryOptions q;
  q.BatchSize = 1000;
  auto cursor = (*db)->Query(ctx, "FOR d IN bulk RETURN d", &q);
  ASSERT_TRUE(cursor.has_value()) << cursor.error().Text();
  std::set<std::string> keys;
  std::string raw;
  while ((*cursor)->HasMore()) {
    auto meta = (*cursor)->ReadDocument(ctx, connection::IntoRawJSON(raw));
    ASSERT_TRUE(meta.has_value()) << meta.error().Text();
    EXPECT_TRUE(keys.insert(meta->Key).second) << "read twice: " << meta->Key;
    if (meta->Key == "k1234") {
      EXPECT_NE(raw.find("\"n\":234.50"), std::string::npos) << raw;
    }
  }
  EXPECT_EQ(keys.size(), static_cast<size_t>(kBatches * kPerBatch));
  // A server may drop an exhausted cursor itself; the close then meets 404.
  auto closed = (*cursor)->Close();
  EXPECT_TRUE(closed || shared::IsSorvelErrorWithCode(closed.error(), 404)) << closed.error().Text();
}

}  // namespace
}  // namespace vivodareze::sorveldb
