/*
 * Keeps three places in step: the local queue, the registry in memory and its copy in the agency.
 * A new topic goes to the queue first, then through updateRegistry to the agency and last into
 * registry_; deletion takes the same path. A failure part-way therefore leaves memory without a
 * name whose push failed, and still holding a name whose erase failed. Initialize must run before
 * the other operations, since it sets the pointers and callbacks they use.
 */
#include "services/syncmaster/mq_service.h"

#include <algorithm>

#include "pkg/retry/retry.h"
#include "pkg/trigger/wait.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/cluster/park.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/random_id.h"
#include "services/syncmaster/registry_load.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr Duration kMinDeleteDelay = seconds(60);
constexpr Duration kMaxDeleteDelay = seconds(900);
constexpr size_t kTopicRandomLength = 20;

// The next wait after a pass that found nothing: half as long again, within bounds.
Duration NextIdleDelay(Duration delay) {
  // Integer arithmetic on the tick count: 60 s gives 90 s, then 135 s and 202.5 s; 683.4375 s
  // would give about 1025 s and is clamped to 900 s.
  const Duration grown(delay.count() + delay.count() / 2);
  return std::clamp(grown, kMinDeleteDelay, kMaxDeleteDelay);
}

}  // namespace

Result<MQRegistry> mqService::loadRegistry(const Context& ctx) {
  auto loaded = LoadRegistry<MQRegistry>(ctx, *agencyController_,
                                         {.key = mqRegistryKey,
                                          .counters = *PackageMetrics().mqStorage,
                                          .readFailed = "Failed to read MQ registry",
                                          .empty = "Read empty MQ registry",
                                          .valid = "Read valid MQ registry"},
                                         mqLog_);
  if (!loaded) return Failure(loaded.error());
  // With nothing stored, the default registry has an empty StructureVersion, which differs from
  // the current one and so makes Initialize write the version.
  return loaded->value_or(MQRegistry{});
}

Result<void> mqService::Initialize(const Context& ctx, const MQServiceDeps& deps) {
  mqLog_ = deps.logs->MustGetLogger("master.mq");
  agencyController_ = deps.agency;
  getLocalMasterEndpoint_ = deps.getLocalMasterEndpoint;
  getCACertificate_ = deps.getCACertificate;
  directMQAPI_ = deps.directMQ;
  topicUsageAPI_ = deps.topicUsage;
  agencySaveNotifier_ = std::make_unique<sorveldb::AgencySaveNotify>(PackageMetrics().mqStorage,
                                                                                    "failed to update MQ registry");
  {
    // The connection outlives a leadership; only its queue may change.
    std::unique_lock lock(mutex_);
    // The same queue keeps its connection across a repeated Initialize; a different one must not
    // be reached through the old connection, so that is closed first.
    if (mq_ != deps.localMQ && mqConn_) {
      mqConn_->Close();
      mqConn_.reset();
    }
    mq_ = deps.localMQ;
  }

  mqLog_.Info().Msg("Loading existing MQ registry...");
  MQRegistry loaded;
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto reg = loadRegistry(attempt);
        if (!reg) return Failure(reg.error());
        // Assigned only by an attempt that succeeded, so a failed attempt leaves nothing half-read
        // behind.
        loaded = std::move(*reg);
        return Ok();
      },
      agencyReadTimeout);
  if (!r) return r;
  // Compared before the move below, which leaves the version string in loaded unspecified.
  const bool current = loaded.StructureVersion == kMQRegistryStructureVersion;
  {
    std::unique_lock lock(mutex_);
    registry_ = std::move(loaded);
  }
  if (current) return Ok();
  return updateAgencyRegistry(ctx, KeyChanges{quorvex::agency::NewKeySet(
                                       mqRegistryKeyStructureVersion,
                                       quorvex::BodyOf(std::string(kMQRegistryStructureVersion)), Duration(0))});
}

Result<void> mqService::updateAgencyRegistry(const Context& ctx, const KeyChanges& changes) {
  return WriteFenced(ctx, changes, *agencyController_, agencySaveNotifier_.get(), mqLog_);
}

// Asks update which names to add or remove, then writes them one by one and changes registry_
// after each successful write. The first failure stops the loop: when removing a, b and c fails at
// b, a is gone from both places while b and c stay recorded.
Result<void> mqService::updateRegistry(const Context& ctx, const UpdateFunc& update) {
  std::unique_lock lock(mutex_);
  // The callback works on a copy, so its edits are only a plan; changing registry_ directly would
  // put memory ahead of the agency when a write fails.
  MQRegistry copy = registry_.Clone();
  auto [direction, names] = update(copy);
  for (const auto& name : names) {
    auto change = direction == Direction::kAdd ? quorvex::agency::NewKeyArrayPush(mqRegistryKeyTopics, quorvex::BodyOf(name))
                                               : quorvex::agency::NewKeyArrayErase(mqRegistryKeyTopics, quorvex::BodyOf(name));
    if (auto w = updateAgencyRegistry(ctx, KeyChanges{change}); !w) {
      return Failure(Wrap(w.error(), "UpdateAgencyRetry failed"));
    }
    if (direction == Direction::kAdd) {
      registry_.TopicNames.push_back(name);
    } else {
      registry_.RemoveTopics({name});
    }
  }
  return Ok();
}

// Answers the shared connection and whether this call opened it; the pointer is null when there is
// no local queue. Connecting under the exclusive lock keeps two callers from opening one each.
std::pair<std::shared_ptr<services::mqueue::MessageQueueConnection>, bool> mqService::getConnection() {
  std::unique_lock lock(mutex_);
  if (mqConn_) return {mqConn_, false};
  if (!mq_) return {nullptr, false};
  mqConn_ = mq_->Connect();
  return {mqConn_, true};
}

// Takes the pointer out under the lock and closes the connection after releasing it, so a slow
// Close doesn't hold up users of the registry.
void mqService::resetConnection() {
  std::shared_ptr<services::mqueue::MessageQueueConnection> conn;
  {
    std::unique_lock lock(mutex_);
    conn = std::move(mqConn_);
    mqConn_.reset();
  }
  if (conn) conn->Close();
}

Result<client::MessageQueueConfigExt> mqService::CreateMessageQueueConfig(const Context& ctx) {
  // The argument false asks for the endpoints that are not internal, because the configuration is
  // handed to peers.
  client::Endpoint endpoints = getLocalMasterEndpoint_(false);
  auto token = directMQAPI_->CreateDirectMQToken(ctx);
  if (!token) return Failure(token.error());
  auto ca = getCACertificate_();
  if (!ca) return Failure(ca.error());
  client::MessageQueueConfigExt config;
  config.Config.Endpoints = endpoints;
  config.Config.Authentication.Client.ClientToken = token->Token;
  config.Config.Authentication.CACertificate = *ca;
  config.TokenTTL = token->TokenTTL;
  // Logs the endpoints and the token's lifetime but leaves the token itself out.
  mqLog_.Info()
      .Strs("endpoints", std::vector<std::string>(endpoints.begin(), endpoints.end()))
      .Str("ttl", FormatDuration(token->TokenTTL))
      .Msg("Returning MQ config");
  return config;
}

Result<std::string> mqService::createTopic(const Context& ctx, const std::string& name, const char* message) {
  auto [conn, openedNow] = getConnection();
  if (!conn) return Failure(New("no local message queue"));
  mqLog_.Debug().Bool("new-connection", openedNow).Str("topic", name).Msg(message);
  if (auto created = conn->CreateTopic(ctx, name); !created) {
    resetConnection();
    return Failure(created.error());
  }
  // AddTopic is false when another caller recorded the name since Ensure looked; the empty list
  // then makes updateRegistry write nothing and succeed.
  auto recorded = updateRegistry(ctx, [&name](MQRegistry& reg) {
    if (reg.AddTopic(name)) return std::pair{Direction::kAdd, std::vector<std::string>{name}};
    return std::pair{Direction::kAdd, std::vector<std::string>{}};
  });
  if (!recorded) return Failure(recorded.error());
  return name;
}

Result<std::string> mqService::CreateMessageQueueTopic(const Context& ctx, const std::string& prefix) {
  return createTopic(ctx, prefix + NewRandomID(kTopicRandomLength), "create MQ topic");
}

Result<void> mqService::EnsureMessageQueueTopic(const Context& ctx, const std::string& topic) {
  {
    // The shared lock must end with this block: createTopic locks mutex_ exclusively, and a thread
    // that still held it shared would deadlock.
    std::shared_lock lock(mutex_);
    if (registry_.Exists(topic)) return Ok();
  }
  auto created = createTopic(ctx, topic, "ensure MQ topic");
  if (!created) return Failure(created.error());
  return Ok();
}

// Deletes on the queue alone; the names stay in the registry until the caller erases them there.
Result<void> mqService::doDeleteTopics(const std::vector<std::string>& topics) {
  auto [conn, openedNow] = getConnection();
  if (!conn) return Failure(New("no local message queue"));
  if (auto deleted = conn->DeleteTopics(topics); !deleted) {
    resetConnection();
    return Failure(Wrap(deleted.error(), "DeleteTopics failed"));
  }
  return Ok();
}

void mqService::RunDeleteTopicsLoop(const Context& ctx) {
  GaugedLoop loop(ctx);
  Duration delay = kMinDeleteDelay;
  while (!ctx.IsDone()) {
    std::vector<std::string> unused;
    {
      std::unique_lock lock(mutex_);
      // The usage test runs with mutex_ held, so IsTopicInUse must not call back into a method
      // here that locks it.
      unused = registry_.FilterTopics([this](const std::string& t) { return !topicUsageAPI_->IsTopicInUse(t); });
    }
    if (!unused.empty()) {
      // The queue goes first, so a name leaves the registry only after its topic was deleted.
      // After a failure of either step the names not yet erased are still recorded, and the next
      // pass tries them again.
      if (auto deleted = doDeleteTopics(unused); !deleted) {
        mqLog_.Warn().Err(deleted.error()).Strs("topics", unused).Msg("Failed to delete MQ topics. Retrying later");
      } else if (auto updated = updateRegistry(ctx,
                                               [&unused](MQRegistry& reg) {
                                                 return std::pair{Direction::kRemove, reg.RemoveTopics(unused)};
                                               });
                 !updated) {
        mqLog_.Warn()
            .Err(updated.error())
            .Int("topics", static_cast<int64_t>(unused.size()))
            .Msg("Failed to update MQ registry after deleting topics.");
      } else {
        mqLog_.Info().Strs("topics", unused).Msg("Delete obsolete MQ topics.");
      }
      // Applies after a failed pass too, so leftovers are retried after 60 s and not after a grown
      // delay.
      delay = kMinDeleteDelay;
    } else {
      mqLog_.Debug().Msg("no topics to delete");
      delay = NextIdleDelay(delay);
    }
    if (cluster::Park(loop, ctx, delay) == trigger::Action::ContextDone) return;
  }
}

std::vector<std::string> mqService::Topics() const {
  std::shared_lock lock(mutex_);
  return registry_.TopicNames;
}

}  // namespace vivodareze::services::syncmaster
