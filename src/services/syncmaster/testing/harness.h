// Several sync masters in one process on one emulated cluster's agency, on
// one manual clock.
//
// Each master gets its own local Cluster service (running, so that its
// agency cache wakes the master discovery), its own captured log and its own
// recording leader services. Masters are started and stopped one by one; the
// harness stops whatever still runs when it is destroyed.
//
// Every loop of the masters and their Cluster services runs under the
// harness's loop gauge: the clock is stepped only once all of them are parked
// again, so a pass never sees the clock move under it, however slow the
// machine.
//
//   MasterHarness h;
//   auto& a = h.AddMaster("http://127.0.0.1:7001");
//   h.AdvanceUntil([&] { return a.master->IsLeaderRunning(); });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster-emulator/cluster.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/loop_gauge.h"
#include "services/cluster/cluster.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/sync_master.h"
#include "services/syncmaster/testing/log_capture.h"
#include "services/syncmaster/testing/recording_services.h"

namespace vivodareze::services::syncmaster::testing {

inline constexpr const char* kClusterSecret = "cluster-secret";
inline constexpr const char* kMasterSecret = "master-secret";
inline constexpr const char* kProgramVersion = "2.3.4+build.7";

struct MasterProcess {
  std::string endpoint;
  std::shared_ptr<LogCapture> logs;
  std::shared_ptr<RecordingServices> services;
  std::shared_ptr<cluster::Cluster> cluster;
  std::shared_ptr<SyncMaster> master;

  bool running = false;
  Error runError;  // what Run answered, once stopped
  CancelFunc cancel;
  std::thread clusterThread;
  std::thread masterThread;
};

class MasterHarness {
 public:
  MasterHarness();
  ~MasterHarness();
  MasterHarness(const MasterHarness&) = delete;
  MasterHarness& operator=(const MasterHarness&) = delete;

  ManualClock& clock() { return clock_; }
  emulator::Cluster& emulator() { return *emulator_; }
  // The root context on the manual clock, with the harness's gauge.
  const Context& ctx() const { return ctx_; }

  // A master configuration for the endpoint that passes NewSyncMaster.
  SyncMasterConfig Config(const std::string& endpoint) const;
  // A new local Cluster service on the emulator, not running.
  std::shared_ptr<cluster::Cluster> NewLocalCluster(logging::Service& logs);

  // Makes a master (config adjusted by `adjust`; its recording leader
  // services, of which `services` may replace some with real ones) and starts
  // it with its Cluster service. The reference stays valid for the harness's
  // life.
  MasterProcess& AddMaster(const std::string& endpoint,
                           const std::function<void(SyncMasterConfig&)>& adjust = {},
                           const std::function<void(LeaderServices&)>& services = {});
  // Cancels the master's run and its Cluster's, and joins both.
  void Stop(MasterProcess& m);

  // Advances the manual clock by `step` at a time until done() holds (true)
  // or `limit` of manual time has passed (false). Before each look at done()
  // it waits for every loop to park (AwaitParked): loops that do not park
  // within a minute of real time fail the test and end the advance (false).
  // *advanced, when given, receives the manual time it took.
  bool AdvanceUntil(const std::function<bool()>& done, Duration limit = seconds(120), Duration step = seconds(1),
                    Duration* advanced = nullptr);

  // Runs fn (a pass or a request of the test's own) on a thread counted as
  // a loop of the gauge, so that its waits on the clock count as parked and
  // its calls are waited for, and advances the clock as AdvanceUntil does
  // until fn has returned (true) or `limit` has passed (false: the clock then
  // moves on, 30 s at a time, until fn ends on its own deadlines).
  // `meanwhile`, when given, runs before each look.
  bool RunAdvancing(const std::function<void()>& fn, Duration limit = seconds(120), Duration step = seconds(1),
                    const std::function<void()>& meanwhile = {});

  // Waits until every loop is parked and no call with a deadline is under
  // way; a failure of the test when that does not happen within a minute of
  // real time.
  bool AwaitParked();

  // The running masters that run their leader services now.
  std::vector<MasterProcess*> RunningLeaders();

  // Reading the agency directly: the JSON text at a key (of the path's
  // elements), nullopt when absent.
  std::optional<std::string> AgencyJSON(const AgencyKey& key);
  void AgencySet(const AgencyKey& key, std::string_view json);
  void AgencyDelete(const AgencyKey& key);

 private:
  ManualClock clock_;
  LoopGauge gauge_;
  Context ctx_;
  std::unique_ptr<emulator::Cluster> emulator_;
  std::vector<std::unique_ptr<MasterProcess>> masters_;
};

}  // namespace vivodareze::services::syncmaster::testing
