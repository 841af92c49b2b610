/*
 * Builds an emulated cluster and runs sync masters against it, each on two threads, with time
 * moved by hand. Every step of the clock waits for the gauge to report the loops parked, then
 * looks at the test's condition, then advances. Masters share the clock, the gauge and the agency,
 * but have their own log, services and Cluster service. They must be stopped before the emulator
 * they talk to.
 */
#include "services/syncmaster/testing/harness.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "cluster-emulator/tree.h"
#include "services/cluster/config.h"

namespace vivodareze::services::syncmaster::testing {
namespace {

// For setup failures in places that cannot return an error, such as the constructor; going on
// would only produce misleading failures later.
[[noreturn]] void Abort(const std::string& what, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.Text().c_str());
  std::abort();
}

std::string AgencyPath(const AgencyKey& key) { return quorvex::agency::CreateFullKey(key); }

}  // namespace

// The context is built from clock_ and gauge_, so both must stay declared before ctx_ in the
// class: members are initialized in declaration order.
MasterHarness::MasterHarness() : ctx_(WithLoopGauge(Context::Background(clock_), gauge_)) {
  emulator::EmulatorOptions o;
  o.agents = 1;
  o.coordinators = 1;
  o.dbservers = 1;
  o.jwt_secret = kClusterSecret;
  o.root_password = "root-pw";
  o.followers_redirect = false;
  o.agency.poll_wait = milliseconds(20);
  auto c = emulator::Cluster::Start(o);
  if (!c) Abort("cannot start the cluster emulator", c.error());
  emulator_ = std::move(*c);
}

MasterHarness::~MasterHarness() {
  for (auto& m : masters_) Stop(*m);
  emulator_->Stop();
}

SyncMasterConfig MasterHarness::Config(const std::string& endpoint) const {
  SyncMasterConfig config;
  config.ProgramVersion = kProgramVersion;
  config.ServerEndpoint = endpoint;
  config.MasterJWTSecret = kMasterSecret;
  config.Cluster.Endpoints = emulator_->endpoints().coordinators;
  config.Cluster.JWTSecret = kClusterSecret;
  config.Cluster.MaxDocumentSize = 1 << 20;
  config.SetDefaults();
  // Assigned after SetDefaults, so these values stand whatever the defaults are.
  config.ChannelPrefix = "dc1-";
  config.WorkerCertValidFor = hours(17520);
  config.DirectMQTokenTTL = hours(6);
  config.DisableTLS = true;
  return config;
}

std::shared_ptr<cluster::Cluster> MasterHarness::NewLocalCluster(logging::Service& logs) {
  auto config = std::make_shared<cluster::MasterConfig>(cluster::MasterConfigValues{
      .Endpoints = emulator_->endpoints().coordinators, .JWTSecret = kClusterSecret, .MaxDocumentSize = 1 << 20});
  auto c = cluster::NewCluster(config, logs, {.clock = &clock_});
  if (!c) Abort("cannot make the local cluster service", c.error());
  return *c;
}

MasterProcess& MasterHarness::AddMaster(const std::string& endpoint,
                                        const std::function<void(SyncMasterConfig&)>& adjust,
                                        const std::function<void(LeaderServices&)>& services) {
  auto m = std::make_unique<MasterProcess>();
  m->endpoint = endpoint;
  m->logs = std::make_shared<LogCapture>();
  auto logs = NewCapturedLogService(m->logs);
  m->services = std::make_shared<RecordingServices>();
  m->cluster = NewLocalCluster(*logs);

  SyncMasterConfig config = Config(endpoint);
  // The hook sees the finished configuration and has the last word before the master is made; the
  // services hook below likewise edits the set before it is passed on.
  if (adjust) adjust(config);
  LeaderServices leaderServices = m->services->Services();
  if (services) services(leaderServices);
  auto master = NewSyncMaster(
      SyncMasterDependencies{.LogService = logs, .Cluster = m->cluster, .Services = leaderServices, .clock = &clock_},
      config);
  if (!master) Abort("cannot make the sync master", master.error());
  m->master = *master;

  CancelContext run = WithCancel(ctx_);
  m->cancel = run.cancel;
  m->running = true;
  // The threads keep this pointer. It survives later AddMaster calls, since a growing masters_
  // moves the unique_ptrs and not the processes.
  MasterProcess* p = m.get();
  // Counted by the gauge from here, before their threads run.
  m->clusterThread = std::thread(
      [p, c = run.ctx, start = std::make_shared<LoopStart>(run.ctx)] { (void)p->cluster->Run(start->Pass(c), false); });
  m->masterThread = std::thread([p, c = run.ctx, start = std::make_shared<LoopStart>(run.ctx)] {
    auto r = p->master->Run(start->Pass(c));
    // Written on the master's thread without a lock, so it may be read only after Stop has joined
    // that thread.
    if (!r) p->runError = r.error();
  });
  masters_.push_back(std::move(m));
  return *masters_.back();
}

void MasterHarness::Stop(MasterProcess& m) {
  // Makes a second Stop harmless, so the destructor can stop all masters, including those that a
  // test has stopped already.
  if (!m.running) return;
  // Both threads run on the one context cancelled here, so both are told to end before the first
  // join waits.
  m.cancel();
  if (m.masterThread.joinable()) m.masterThread.join();
  if (m.clusterThread.joinable()) m.clusterThread.join();
  m.running = false;
}

bool MasterHarness::AwaitParked() {
  const bool parked = gauge_.AwaitParked(0);
  if (!parked) {
    ADD_FAILURE() << "the loops did not park within a minute: " << gauge_.Running() << " of " << gauge_.Loops()
                  << " still running, " << gauge_.Calling() << " in calls";
  }
  return parked;
}

bool MasterHarness::AdvanceUntil(const std::function<bool()>& done, Duration limit, Duration step,
                                 Duration* advanced) {
  Duration total{0};
  while (true) {
    // Judge only once the loops have finished what the last step started.
    if (!AwaitParked()) {
      if (advanced != nullptr) *advanced = total;
      return false;
    }
    // Looked at before the limit, so the state after the last step still counts: a limit of 120 s
    // with 1 s steps gives up to 121 looks, at 0 to 120 s. A step that does not divide the limit
    // overshoots it; 10 s in steps of 4 s ends at 12 s.
    if (done()) break;
    if (total >= limit) {
      if (advanced != nullptr) *advanced = total;
      return false;
    }
    clock_.Advance(step);
    total += step;
  }
  if (advanced != nullptr) *advanced = total;
  return true;
}

bool MasterHarness::RunAdvancing(const std::function<void()>& fn, Duration limit, Duration step,
                                 const std::function<void()>& meanwhile) {
  std::atomic<bool> finished{false};
  // The LoopStart is made in the capture, on the calling thread, so the gauge knows of the runner
  // before AdvanceUntil first asks whether all are parked.
  std::thread runner([&, start = LoopStart(ctx_)] {
    GaugedLoop counted(start.Pass(ctx_));
    fn();
    // Set while counted is still alive, so once the runner has left the gauge the flag is already
    // true.
    finished = true;
  });
  const bool done = AdvanceUntil(
      [&] {
        if (meanwhile) meanwhile();
        return finished.load();
      },
      limit, step);
  // The runner must end before join can return, and its waits end only if the clock moves. This
  // adds up to 2880 steps of 30 s, without meanwhile, and the result stays false even if fn ends
  // now.
  if (!done) AdvanceUntil([&] { return finished.load(); }, hours(24), seconds(30));
  runner.join();
  return done;
}

std::vector<MasterProcess*> MasterHarness::RunningLeaders() {
  std::vector<MasterProcess*> out;
  for (auto& m : masters_) {
    // A list rather than one master, so that a test can notice both no leader and two at once.
    if (m->running && m->master->IsLeaderRunning()) out.push_back(m.get());
  }
  return out;
}

std::optional<std::string> MasterHarness::AgencyJSON(const AgencyKey& key) {
  // A failed read of whatever kind comes back as nullopt.
  auto node = emulator_->agency().Get(AgencyPath(key));
  if (!node) return std::nullopt;
  return node->ToJSON();
}

void MasterHarness::AgencySet(const AgencyKey& key, std::string_view json) {
  auto node = emulator::Node::Parse(json);
  if (!node) Abort("bad JSON for the agency", node.error());
  (void)emulator_->agency().Set(AgencyPath(key), *node);
}

void MasterHarness::AgencyDelete(const AgencyKey& key) { (void)emulator_->agency().Delete(AgencyPath(key)); }

}  // namespace vivodareze::services::syncmaster::testing
