// Two data centers in one process: a source and a target, each an emulated
// cluster with its own agency and manual clock, the leader's synchronization
// service on it, workers that accept every task and a journaled topic
// registry. The source's service is served by the REST server's master
// routes over loopback HTTP, so the target's service reaches it through the
// REST client, as it reaches another data center's masters, authenticated
// by a JWT signed with the source's secret.
//
//   TwoDataCenters dcs;
//   ASSERT_TRUE(dcs.Init());
//   dcs.ConfigureIncoming();                       // what Synchronize records
//   ASSERT_TRUE(dcs.target.svc().updateIncomingSynchronizationTasks(dcs.target.ctx()));
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "services/server/testing/loopback_server.h"
#include "services/syncmaster/service_outgoing_api.h"
#include "services/syncmaster/sync_service.h"
#include "services/syncmaster/testing/accepting_tasks.h"
#include "services/syncmaster/testing/recording_services.h"
#include "services/syncmaster/testing/sync_bed.h"

namespace vivodareze::services::syncmaster::testing {

// One data center's leader as far as the synchronization goes.
class DataCenter {
 public:
  explicit DataCenter(std::string channelPrefix) : prefix(std::move(channelPrefix)) {}
  Result<void> Init(const std::string& ownEndpoint);

  synchronizationService& svc() { return bed.service; }
  const Context& ctx() { return bed.harness.ctx(); }
  ManualClock& clock() { return bed.harness.clock(); }
  // The emulated cluster's server mode, or the error's text.
  std::string Mode();
  Result<void> SetMode(const std::string& mode);
  // Runs fn on a thread of its own while advancing this data center's clock
  // five seconds at a time until fn has returned (false after `limit`);
  // meanwhile, when given, runs before each step.
  bool RunAdvancing(const std::function<void()>& fn, Duration limit = seconds(300),
                    const std::function<void()>& meanwhile = {});

  std::string prefix;
  SyncBed bed;
  AcceptingTasks tasks;
  std::shared_ptr<RecordingServices> topics = std::make_shared<RecordingServices>();
};

// The source's synchronization service behind the master interface.
class SyncServiceMaster final : public ServiceOutgoingAPI {
 public:
  SyncServiceMaster(DataCenter& dc, std::string ownURL) : dc_(dc), url_(std::move(ownURL)) {}
  void SetURL(std::string url) { url_ = std::move(url); }
  // Registrations of targets answer 503 while set.
  void RefuseRegistrations(bool refuse) { refuse_ = refuse; }
  // Runs while a registration is answered, before its answer (set while no
  // registration is under way).
  void OnRegistration(std::function<void()> fn) { onRegistration_ = std::move(fn); }

  Result<std::string> ChannelPrefix(const Context& ctx) override;
  Result<client::MessageQueueConfigExt> CreateMessageQueueConfig(const Context& ctx) override;
  Result<client::Endpoint> GetEndpoints(const Context& ctx, bool internal) override;
  Result<client::Endpoint> GetLeaderEndpoint(const Context& ctx) override;
  Result<void> Health(const Context& ctx) override;
  Result<client::SyncInfo> Status(const Context& ctx, const client::GetSyncStatusDetails& details) override;
  Result<client::OutgoingSynchronizationResponse> OutgoingSynchronization(
      const Context& ctx, const client::OutgoingSynchronizationRequest& input) override;

 protected:
  SynchronizationServiceAPI& outgoingService() override { return dc_.svc(); }

 private:
  DataCenter& dc_;
  std::string url_;
  std::atomic<bool> refuse_{false};
  std::function<void()> onRegistration_;
};

class TwoDataCenters {
 public:
  static constexpr const char* kSourceJWTSecret = "source-jwt-secret";
  static constexpr const char* kTargetClusterID = "TargetClusterID00001";

  Result<void> Init();
  std::string SourceURL() const { return sourceURL_; }
  // The source's masters stop answering (connections are refused).
  void StopSource() { server_.reset(); }

  // Records on the target what Synchronize records for a new source.
  Result<void> ConfigureIncoming();
  // The target's CancelSynchronization (without waiting).
  Result<void> CancelIncoming(bool force, Duration forceTimeout, const std::string& targetMode = "",
                              const std::string& sourceMode = "");

  DataCenter source{"src-"};
  DataCenter target{"tgt-"};
  std::shared_ptr<SyncServiceMaster> sourceMaster;

 private:
  std::unique_ptr<server::testing::LoopbackServer> server_;
  std::string sourceURL_;
};

}  // namespace vivodareze::services::syncmaster::testing
