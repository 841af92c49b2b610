/*
 * Tests the task registry by itself, with no agency and no task service around it. Entries are
 * built in memory or read from JSON, changed through the registry's own methods and then looked up
 * again. Since the methods that compute a change only answer a copy, the tests put that copy into
 * the task map themselves before the next step relies on it. The cases cover the stored form, the
 * time-out limits, the predicates, the assignment counter, the channel cache and the order of
 * workers.
 */
#include "services/syncmaster/task_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/status_error.h"
#include "platform/json/binding.h"

namespace vivodareze::services::syncmaster {
namespace {

// A fixed moment, so that ages such as 300 s and 301 s fall exactly on either side of the clean-up
// limit.
const Time kNow = Time(seconds(1'700'000'000));

// Builds an entry without worker, with counter 0 and not cancelled. Empty channel names mean that
// the task uses no channel.
TaskRegistryEntry Entry(std::string id, std::string data = "", std::string control = "") {
  TaskRegistryEntry e;
  e.ID = std::move(id);
  e.Task.Type = tasks::TaskTypeSendShard;
  e.Task.Channels.Data = std::move(data);
  e.Task.Channels.Control = std::move(control);
  return e;
}

// Sorts the IDs so that a comparison checks which tasks were found, not the order in which they
// were answered.
std::vector<std::string> IDs(const std::vector<client::TaskInfo>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(t.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TaskRegistryTest, AnUnassignedEntryTravelsWithTheZeroTimeAndComesBackEqual) {
  TaskRegistryEntry e = Entry("T1", "data-1");
  e.Task.Persistent = true;
  auto text = json::Write(e);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"T1","task":{"type":"send-shard","persistent":true,"channels":{"data":"data-1"}},)"
            R"("assignment":{"worker_id":"","created_at":"0001-01-01T00:00:00Z"},"cancelled":false})");

  TaskRegistry registry;
  // The text just written becomes the value under key T1, so the reader gets exactly what the
  // writer produced. Writing the entry again below must give the same text.
  ASSERT_TRUE(json::Read(R"({"structureVersion":"0.1","tasks":{"T1":)" + *text + "}}", registry));
  const TaskRegistryEntry& back = registry.Tasks.at("T1");
  EXPECT_TRUE(back.Assignment.CreatedAt.IsZero());
  EXPECT_EQ(json::Write(back).value(), *text);
}

TEST(TaskRegistryTest, DefaultsOfTheMessageTimeout) {
  // Zero is told apart from other short values: 0 becomes 1 h, while 120 s and even -5 s are
  // raised to 5 min. 300 s is already allowed and stays.
  for (auto [stored, want] : std::vector<std::pair<Duration, Duration>>{
           {Duration(0), hours(1)}, {seconds(120), seconds(300)}, {-seconds(5), seconds(300)},
           {seconds(300), seconds(300)}, {seconds(900), seconds(900)}}) {
    TaskRegistry r;
    r.MessageTimeout = stored;
    r.SetDefaults();
    EXPECT_EQ(r.MessageTimeout, want) << stored.count();
  }
}

TEST(TaskRegistryTest, PredicatesSelectForAssignmentAndCleanup) {
  struct Case {
    // Each shape edits a fresh entry, so no case inherits state from the one before.
    std::string name;
    std::function<void(TaskRegistryEntry&)> shape;
    bool needsAssignment;
    bool needsCleanup;
  };
  const std::vector<Case> cases{
      {"new", [](TaskRegistryEntry&) {}, true, false},
      {"assigned", [](TaskRegistryEntry& e) { e.Assignment = {"w1", {}, 1}; }, false, false},
      {"lost its worker, not persistent", [](TaskRegistryEntry& e) { e.Assignment.Counter = 1; }, false, true},
      {"lost its worker, persistent",
       [](TaskRegistryEntry& e) {
         // With counter 3 the task would be due for clean-up, but being persistent excludes it
         // there and makes it eligible for a new worker.
         e.Assignment.Counter = 3;
         e.Task.Persistent = true;
       },
       true, false},
      {"cancelled, not seen yet", [](TaskRegistryEntry& e) { e.Cancelled = true; }, false, false},
      {"cancelled, seen 300 s ago",
       [](TaskRegistryEntry& e) {
         e.Cancelled = true;
         // Exactly 300 s is not yet more than the lifetime, so the task stays; one second later it
         // goes.
         e.cancelledSeenAt = kNow - seconds(300);
       },
       false, false},
      {"cancelled, seen 301 s ago, still on its worker",
       [](TaskRegistryEntry& e) {
         e.Cancelled = true;
         // A worker that still holds the task does not save it: once a cancelled task is overdue,
         // its assignment no longer matters.
         e.Assignment = {"w1", {}, 1};
         e.cancelledSeenAt = kNow - seconds(301);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskRegistryEntry e = Entry("T");
    c.shape(e);
    EXPECT_EQ(TaskPredicates.NeedsAssignment(e), c.needsAssignment);
    EXPECT_EQ(TaskPredicates.NeedsCleanup(kNow)(e), c.needsCleanup);
  }
}

TEST(TaskRegistryTest, AssignmentKeepsItsCounterAcrossUnassignments) {
  TaskRegistry r;
  r.SaveTaskEntry(Entry("T1"));
  auto first = r.AssignTask("T1", "w1", kNow);
  ASSERT_TRUE(first && first->changed);
  EXPECT_EQ(first->entry->Assignment.Counter, 1);
  EXPECT_EQ(first->entry->Assignment.CreatedAt, record::Timestamp::FromTime(kNow));
  EXPECT_TRUE(r.Tasks.at("T1").Assignment.WorkerID.empty()) << "computing a change leaves the registry alone";
  // Applies the computed copy by hand. Without this T1 would still have no worker and the calls
  // below would test nothing.
  r.Tasks["T1"] = *first->entry;

  // Assigning again to the worker that holds the task is a success without change, not an error.
  auto same = r.AssignTask("T1", "w1", kNow);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  auto other = r.AssignTask("T1", "w2", kNow);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "task 'T1' is already assigned to worker 'w1'");
  auto missing = r.AssignTask("nope", "w1", kNow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(client::IsStatusErrorWithCode(missing.error(), 404));

  // The precondition sees the current assignment. T1 is with w1, so a condition that asks for w2
  // refuses.
  auto refused = r.UnassignTask("T1", [](const client::TaskAssignment& a) { return a.WorkerID == "w2"; });
  EXPECT_FALSE(refused.changed);
  auto unassigned = r.UnassignTask("T1");
  ASSERT_TRUE(unassigned.changed);
  // Counter 1 outlives the worker. It is what later tells a task that lost its worker from a new
  // one, so T1 now counts for clean-up and not for assignment.
  EXPECT_EQ(unassigned.entry->Assignment, (client::TaskAssignment{"", {}, 1}));
  r.Tasks["T1"] = *unassigned.entry;
  EXPECT_TRUE(r.UnassignTask("T1").changed) << "a task without worker still answers a changed entry";
  EXPECT_FALSE(TaskPredicates.NeedsAssignment(r.Tasks.at("T1")));
  EXPECT_TRUE(TaskPredicates.NeedsCleanup(kNow)(r.Tasks.at("T1")));
}

TEST(TaskRegistryTest, TheChannelCacheFollowsRecordedAndRemovedTasks) {
  TaskRegistry r;
  // Builds the still empty cache first, so the saves below have to keep it up to date one task at
  // a time.
  r.SetDefaults();
  r.SaveTaskEntry(Entry("A", "shared", "control-a"));
  r.SaveTaskEntry(Entry("B", "shared", ""));
  // Data and control share one name here, which must not put the task into the channel's list
  // twice.
  r.SaveTaskEntry(Entry("C", "same", "same"));
  r.SaveTaskEntry(Entry("D", "", ""));

  EXPECT_EQ(IDs(r.TasksByChannel("shared")), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(IDs(r.TasksByChannel("same")), std::vector<std::string>{"C"}) << "listed once";
  EXPECT_FALSE(r.IsTopicInUse("")) << "empty names are no channel";

  // A cancelled task keeps its channels until it is removed.
  r.Tasks["A"] = *r.CancelTask("A").entry;
  EXPECT_TRUE(r.IsTopicInUse("control-a"));
  r.removeTask(r.Tasks.at("A"));
  EXPECT_FALSE(r.IsTopicInUse("control-a"));
  // Removing A takes only A from the shared channel; B still uses it.
  EXPECT_EQ(IDs(r.TasksByChannel("shared")), std::vector<std::string>{"B"});
  r.removeTask(r.Tasks.at("B"));
  r.removeTask(r.Tasks.at("C"));
  EXPECT_FALSE(r.IsTopicInUse("shared"));
  EXPECT_FALSE(r.IsTopicInUse("same"));
  ASSERT_TRUE(r.channelCache);
  // A channel's key must go with its last task, so no empty lists are left behind.
  EXPECT_TRUE(r.channelCache->empty());
}

TEST(TaskRegistryTest, ALoadedRegistryRebuildsItsChannelCache) {
  TaskRegistry r;
  ASSERT_TRUE(json::Read(
      R"({"structureVersion":"0.1","tasks":{"X":{"id":"X","task":{"type":"receive-shard","channels":{"data":"d","control":"c"}},)"
      R"("assignment":{"worker_id":"w","created_at":"2024-01-02T03:04:05Z","counter":2},"cancelled":true}},"messageTimeout":600000000000})",
      r));
  // The cache is not part of the stored text, so it has to be built from the loaded tasks, here
  // from a cancelled one. The stored 600000000000 ns are 600 s, above the lower limit, and stay.
  r.SetDefaults();
  EXPECT_EQ(r.MessageTimeout, seconds(600));
  EXPECT_TRUE(r.IsTopicInUse("d"));
  EXPECT_TRUE(r.IsTopicInUse("c"));
  EXPECT_EQ(IDs(r.AllTasks({TaskPredicates.ByWorker("w"), TaskPredicates.ByType(tasks::TaskTypeReceiveShard)})),
            std::vector<std::string>{"X"});
}

TEST(TaskRegistryTest, WorkersAreOrderedByTheirTasksCancelledOnesIncluded) {
  TaskRegistry r;
  auto assign = [&](std::string id, std::string worker, bool cancelled) {
    TaskRegistryEntry e = Entry(std::move(id));
    e.Assignment = {std::move(worker), {}, 1};
    e.Cancelled = cancelled;
    r.SaveTaskEntry(e);
  };
  assign("1", "busy", false);
  assign("2", "busy", false);
  assign("3", "one", true);
  // The workers start in the reverse of the expected order. The only task of "one" is cancelled;
  // if it were not counted, "one" and "idle" would tie at 0.
  std::vector<WorkerRegistration> workers(3);
  workers[0].ID = "busy";
  workers[1].ID = "one";
  workers[2].ID = "idle";
  r.SortWorkersByAssignments(workers);
  EXPECT_EQ(workers[0].ID, "idle");
  EXPECT_EQ(workers[1].ID, "one");
  EXPECT_EQ(workers[2].ID, "busy");
}

}  // namespace
}  // namespace vivodareze::services::syncmaster
