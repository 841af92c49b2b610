// Advertisement and discovery of the masters' endpoints.
#include <gtest/gtest.h>

#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using testing::MasterHarness;
using testing::MasterProcess;

AgencyKey MasterKey(const std::string& id) { return masterEndpointsKeyPrefix.CreateSubKey({id}); }

TEST(EndpointsTest, DiscoveryKeepsTheOwnEndpointOnceAndSkipsWhatIsNoURLString) {
  MasterHarness h;
  // Written before the master starts, so that it sees them in one read.
  h.AgencySet(MasterKey("m3"), R"("http://127.0.0.1:7003")");
  // The keys are written out of order, so the comparison below also shows that the list is sorted.
  h.AgencySet(MasterKey("m2"), R"("http://127.0.0.1:7002")");
  // Another ID that advertises the own endpoint; merging must not list it twice.
  h.AgencySet(MasterKey("same-endpoint-other-id"), R"("http://127.0.0.1:7001")");
  // This key and the next hold valid JSON that is no string. The third holds a string that does
  // not parse as a URL. All three must be skipped without hiding m2 and m3.
  h.AgencySet(MasterKey("number"), "42");
  h.AgencySet(MasterKey("object"), R"({"endpoint":"http://127.0.0.1:7009"})");
  h.AgencySet(MasterKey("not-a-url"), R"("http://bad host:1")");
  MasterProcess& a = h.AddMaster("http://127.0.0.1:7001");

  const client::Endpoint want{"http://127.0.0.1:7001", "http://127.0.0.1:7002", "http://127.0.0.1:7003"};
  // The list is in place just before its change is logged.
  ASSERT_TRUE(h.AdvanceUntil([&] {
    return a.master->LocalMasterEndpoints(true).size() == 3 && a.logs->Count("Master endpoints changed") > 0;
  }));
  EXPECT_EQ(a.master->LocalMasterEndpoints(true), want) << "sorted, each once";
  EXPECT_EQ(a.master->LocalMasterEndpoints(false), want) << "no public endpoints configured";
  // A single change is logged because the first read already finds every key; a list built up in
  // steps would log more.
  EXPECT_EQ(a.logs->Count("Master endpoints changed"), 1);

  // A master that goes away leaves the list.
  h.AgencyDelete(MasterKey("m3"));
  ASSERT_TRUE(h.AdvanceUntil([&] { return a.master->LocalMasterEndpoints(true).size() == 2; }));
}

TEST(EndpointsTest, AnOrderlyStopRemovesTheOwnKeyOnlyWhileItHoldsTheOwnEndpoint) {
  MasterHarness h;
  MasterProcess& a = h.AddMaster("http://127.0.0.1:7001");
  MasterProcess& b = h.AddMaster("http://127.0.0.1:7002");
  const AgencyKey keyA = MasterKey(a.master->serverID());
  const AgencyKey keyB = MasterKey(b.master->serverID());
  ASSERT_TRUE(h.AdvanceUntil([&] { return h.AgencyJSON(keyA) && h.AgencyJSON(keyB); }));

  // Stands for another process that has taken over b's key. The removal at the end of b's run
  // compares the value first and must leave this one in place.
  h.AgencySet(keyB, R"("http://127.0.0.1:7777")");
  h.Stop(b);
  EXPECT_EQ(h.AgencyJSON(keyB), R"("http://127.0.0.1:7777")");

  h.Stop(a);
  // Here the key still holds the endpoint that a wrote, so the comparison succeeds and the key
  // goes at once, without waiting for its TTL.
  EXPECT_EQ(h.AgencyJSON(keyA), std::nullopt);
  EXPECT_EQ(a.logs->Count("stopped updating master endpoint"), 1);
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
