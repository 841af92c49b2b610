// A database's "_analyzers" shard synchronized end to end: analyzers made,
// changed and removed through the source cluster's analyzer interface show
// up, change and vanish in the target cluster's analyzer interface, written
// there by the analyzer restorer.
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cluster-emulator/tree.h"
#include "platform/runtime/testing/eventually.h"
#include "tasks/shard/testing/shard_pair_bed.h"

namespace vivodareze::tasks::shard {
namespace {

using testing::ShardPairBed;

bool AwaitAnalyzers(const std::function<bool()>& pred) {
  // Generous: a whole copy on a loaded two-core machine with the sanitizers.
  return runtime::testing::Eventually(pred, std::chrono::minutes(10));
}

// The analyzer as the cluster's analyzer interface answers it (without the
// answer's "error" and "code"); nullopt when the interface does not know it.
std::optional<emulator::Node> Analyzer(emulator::Cluster& c, const std::string& name) {
  auto r = c.data().GetAnalyzer("shop", name);
  if (r.status != 200) return std::nullopt;
  auto n = emulator::Node::Parse(r.body);
  if (!n) return std::nullopt;
  n->members.erase("error");
  n->members.erase("code");
  return *n;
}

// The names the analyzer interface lists for the database.
std::set<std::string> AnalyzerNames(emulator::Cluster& c) {
  std::set<std::string> names;
  auto r = c.data().ListAnalyzers("shop");
  auto n = emulator::Node::Parse(r.body);
  if (!n) return names;
  for (const auto& a : n->members["result"].items) {
    names.insert(a.members.at("name").scalar);  // the JSON text, quotes and all
  }
  return names;
}

std::string Delimiter(const std::string& name, const std::string& delimiter) {
  return R"({"name":")" + name + R"(","type":"delimiter","properties":{"delimiter":")" + delimiter +
         R"("},"features":["frequency"]})";
}

void Create(emulator::Cluster& c, const std::string& definition) {
  auto r = c.data().CreateAnalyzer("shop", definition);
  ASSERT_EQ(r.status, 201) << r.body;
}

void Drop(emulator::Cluster& c, const std::string& name) {
  auto r = c.data().DropAnalyzer("shop", name);
  ASSERT_EQ(r.status, 200) << r.body;
}

// Whether the target's analyzer equals the source's (both absent counts).
bool SameOnTarget(ShardPairBed& bed, const std::string& name) {
  return Analyzer(bed.Source(), name) == Analyzer(bed.Target(), name);
}

TEST(ShardPairAnalyzers, MadeChangedAndRemovedOnTheSourceFollowOnTheTarget) {
  testing::ShardPairOptions options;
  options.collection = "_analyzers";
  auto started = ShardPairBed::Start(options);
  ASSERT_TRUE(started) << started.error().Text();
  ShardPairBed& bed = **started;
  auto log = [&] { return bed.LogText().substr(0, 20000); };

  // Before the tasks run: one analyzer on the source, a stale one on the target.
  Create(bed.Source(), Delimiter("comma", ","));
  Create(bed.Target(), Delimiter("stale", "|"));
  ASSERT_TRUE(bed.StartSender());
  ASSERT_TRUE(bed.StartReceiver());

  // The initial copy makes the source's and removes the target's own.
  ASSERT_TRUE(AwaitAnalyzers([&] { return Analyzer(bed.Target(), "comma") && !Analyzer(bed.Target(), "stale"); }))
      << log();
  EXPECT_TRUE(SameOnTarget(bed, "comma"));

  // Streamed: a new analyzer appears.
  Create(bed.Source(), Delimiter("tab", "\\t"));
  ASSERT_TRUE(AwaitAnalyzers([&] { return Analyzer(bed.Target(), "tab").has_value(); })) << log();
  EXPECT_TRUE(SameOnTarget(bed, "tab"));

  // A change is a removal and a new definition under the same name; the
  // target's analyzer takes the new properties.
  Drop(bed.Source(), "comma");
  Create(bed.Source(), Delimiter("comma", ";"));
  ASSERT_TRUE(AwaitAnalyzers([&] { return SameOnTarget(bed, "comma"); })) << log();
  EXPECT_EQ(Analyzer(bed.Target(), "comma")->members.at("properties").ToJSON(), R"({"delimiter":";"})");

  // A removed one vanishes.
  Drop(bed.Source(), "tab");
  ASSERT_TRUE(AwaitAnalyzers([&] { return !Analyzer(bed.Target(), "tab"); })) << log();

  EXPECT_EQ(AnalyzerNames(bed.Target()), (std::set<std::string>{R"("identity")", R"("shop::comma")"}));
  EXPECT_EQ(AnalyzerNames(bed.Target()), AnalyzerNames(bed.Source()));
  EXPECT_FALSE(bed.SenderEnded());
  EXPECT_FALSE(bed.ReceiverEnded());
  EXPECT_TRUE(*bed.StopSender());
  EXPECT_TRUE(*bed.StopReceiver());
}

}  // namespace
}  // namespace vivodareze::tasks::shard
