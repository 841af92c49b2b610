// Stand-ins for what a shard task's shell talks to besides its queue: the
// inventory monitor's registration, the worker's status service, and a
// state machine that records what the shell hands it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "services/cluster/inventory_monitor.h"
#include "tasks/shard/receive_state_machine_controller.h"
#include "tasks/shard/shard_controller.h"

namespace vivodareze::tasks::shard::testing {

// Hands out one registration per shard and refuses a second one, as the
// inventory monitor of a worker does; the test sends notices through it.
class FakeRegisterer final : public services::cluster::InventoryMonitorRegisterer {
 public:
  Result<services::cluster::InventoryMonitorRegistration> Register(const std::string& task_type,
                                                                   const std::string& database,
                                                                   const std::string& collection, uint16_t shard_index,
                                                                   bool collection_notices) override;
  void Unregister(const std::string& task_type, const std::string& database, const std::string& collection,
                  uint16_t shard_index) override;

  // The last registration handed out (queues stay valid after unregistering).
  services::cluster::InventoryMonitorRegistration Last() const;
  int Registrations() const;
  int Unregistrations() const;
  bool Registered() const;

 private:
  mutable std::mutex mu_;
  bool registered_ = false;
  services::cluster::InventoryMonitorRegistration last_;
  int registrations_ = 0;
  int unregistrations_ = 0;
};

// Records the entries it is given; `queued` tells a routine entry (a context
// that never ends) from a final one.
class RecordingStatus final : public client::StatusAPI {
 public:
  struct Sent {
    bool outgoing;
    bool queued;
    client::SynchronizationShardStatusRequestEntry entry;
  };
  Result<void> SendIncomingStatus(const Context& ctx, const client::SynchronizationShardStatusRequestEntry& e) override;
  Result<void> SendOutgoingStatus(const Context& ctx, const client::SynchronizationShardStatusRequestEntry& e) override;
  Result<void> UpdateSynchronizationStatus(const Context&,
                                           const client::UpdateIncomingSynchronizationStatusRequest&) override {
    return Ok();
  }
  std::vector<Sent> Entries() const;
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A state machine of either side that only records: Run waits until its
// context ends or Finish is called (then it calls the cancel operation it
// was given).
class RecordingMachine final : public StateMachineShardController, public Controller {
 public:
  bool CanTakeMoreData() override { return canTakeMore_.load(); }
  void ChangeState(int64_t state, const std::vector<std::string>& reasons) override;
  void OnCollectionIDChanged(const std::string& previous_id, const std::string& current_id) override;
  void OnCollectionNotFound(Time since) override;
  Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, std::shared_ptr<ShardLeader> leader) override;
  Result<void> OnShardChanged(const Context& ctx, int shard_index, const std::string& shard_id,
                              const std::string& server_id, std::shared_ptr<sorveldb::Client> leader) override;
  void ProcessMessage(const Context& ctx, const tasks::statemachine::HeaderMessage& msg) override;
  void Run(const Context& ctx, std::function<void()> cancel, std::function<void()> notify) override;
  client::SynchronizationStatus Status() override;

  void SetCanTakeMoreData(bool v) { canTakeMore_ = v; }
  // Replaces the status and calls the notify operation of Run.
  void SetStatus(client::SynchronizationStatus s);
  void Finish();
  bool Running() const { return running_.load(); }
  // The contexts handed in (Run, ProcessMessage, OnShardChanged), and how
  // many of them said that the root user is excluded.
  int Contexts() const { return contexts_.load(); }
  int RootExcludedContexts() const { return rootExcluded_.load(); }

  std::vector<int64_t> Processed() const;  // counters of the messages, in order
  std::vector<std::string> Events() const;  // "state 9999: <reason>", "shard s1 on DB1", "collection gone", ...

 private:
  void record(std::string e);
  void look(const Context& ctx);
  mutable std::mutex mu_;
  std::vector<int64_t> processed_;
  std::vector<std::string> events_;
  client::SynchronizationStatus status_;
  std::function<void()> notify_;
  ::vivodareze::Event finish_;
  std::atomic<bool> canTakeMore_{true};
  std::atomic<bool> running_{false};
  std::atomic<int> contexts_{0};
  std::atomic<int> rootExcluded_{0};
};

}  // namespace vivodareze::tasks::shard::testing
