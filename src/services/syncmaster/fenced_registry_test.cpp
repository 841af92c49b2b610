#include "services/syncmaster/fenced_registry.h"

#include <gtest/gtest.h>

#include <future>

#include "quorvex/codec.h"
#include "services/syncmaster/testing/harness.h"

namespace vivodareze::services::syncmaster {
namespace {

using Registry = FencedRegistry<std::vector<int>>;

// A registry whose controller is a plain Cluster service with no leadership
// condition: what is tested here is the memory discipline, not the fence.
class FencedRegistryTest : public ::testing::Test {
 protected:
  Registry::Change Append(int value) {
    return Registry::Change{{quorvex::agency::NewKeySet(key_.CreateSubKey({std::to_string(value)}),
                                                        quorvex::BodyOf(value), Duration(0))},
                            [value](std::vector<int>& v) { v.push_back(value); }};
  }

  testing::MasterHarness harness_;
  std::shared_ptr<logging::Service> logs_ =
      testing::NewCapturedLogService(std::make_shared<testing::LogCapture>());
  std::shared_ptr<cluster::Cluster> cluster_ = harness_.NewLocalCluster(*logs_);
  Registry registry_{*cluster_, nullptr, log::Logger()};
  const AgencyKey key_ = agencyKeyPrefix.CreateSubKey({"testRegistry"});
};

TEST_F(FencedRegistryTest, AChangeWithoutKeyChangesWritesNothingAndStillApplies) {
  ASSERT_TRUE(registry_.Update(harness_.ctx(), [](const std::vector<int>&) -> Result<Registry::Change> {
    return Registry::Change{{}, [](std::vector<int>& v) { v.push_back(7); }};
  }));
  EXPECT_EQ(registry_.Copy(), std::vector<int>{7});
  EXPECT_EQ(harness_.AgencyJSON(key_), std::nullopt);
}

TEST_F(FencedRegistryTest, AnAbandonedChangeLeavesMemoryAndAgencyAlone) {
  auto r = registry_.Update(harness_.ctx(),
                            [](const std::vector<int>&) -> Result<Registry::Change> { return Failure(New("no")); });
  EXPECT_FALSE(r);
  EXPECT_TRUE(registry_.Copy().empty());
  EXPECT_EQ(harness_.AgencyJSON(key_), std::nullopt);
}

TEST_F(FencedRegistryTest, ConcurrentChangesAreSerialisedAndEachSeesTheOneBefore) {
  // Each change appends the registry's size plus one, computed from what it
  // sees: only changes that each see all earlier ones give 1..8 once each.
  std::vector<std::future<Result<void>>> writers;
  for (int i = 0; i < 8; ++i) {
    writers.push_back(std::async(std::launch::async, [this] {
      return registry_.Update(harness_.ctx(), [this](const std::vector<int>& current) -> Result<Registry::Change> {
        return Append(static_cast<int>(current.size()) + 1);
      });
    }));
  }
  for (auto& w : writers) ASSERT_TRUE(w.get());
  EXPECT_EQ(registry_.Copy(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(harness_.AgencyJSON(key_), R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8})");
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
