// Every write a sync master makes to its agency: one transaction carrying the
// writer's client ID and its standing preconditions (the leadership fence),
// counted and logged; and a bounded retry of such a write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/logger.h"
#include "platform/prom/metric.h"
#include "platform/runtime/context.h"
#include "quorvex/agency/agency.h"
#include "quorvex/agency/keys.h"

namespace vivodareze::sorveldb {

using KeyChanges = std::vector<quorvex::agency::KeyChangerPtr>;

// The writer's view of its agency.
class AgencyController {
 public:
  virtual ~AgencyController() = default;
  virtual Result<std::shared_ptr<quorvex::agency::Agency>> Agency(const Context& ctx) = 0;
  virtual std::string GetAgencyClientID() = 0;
  // Full agency key to precondition, added to every write.
  virtual quorvex::agency::ConditionsMap GetConditions() = 0;
  // Told when a write failed on a precondition.
  virtual void PreconditionFailed() = 0;
};

class AgencyMetricsNotifier {
 public:
  virtual ~AgencyMetricsNotifier() = default;
  virtual void NotifyGetAgencyError() = 0;
  // Records the outcome; answers the message to log for a failure.
  virtual std::string NotifyWriteAgency(const Error& err) = 0;
};

// Counts saves (labels operation, result, kind) in a vector the caller owns.
class AgencySaveNotify : public AgencyMetricsNotifier {
 public:
  AgencySaveNotify(std::shared_ptr<prom::CounterVec> metrics, std::string fail_message)
      : metrics_(std::move(metrics)), fail_message_(std::move(fail_message)) {}
  void NotifyGetAgencyError() override;
  std::string NotifyWriteAgency(const Error& err) override;

 private:
  std::shared_ptr<prom::CounterVec> metrics_;
  std::string fail_message_;
};

class AgencyDeleteNotify : public AgencyMetricsNotifier {
 public:
  AgencyDeleteNotify(std::shared_ptr<prom::CounterVec> metrics, std::string fail_message)
      : metrics_(std::move(metrics)), fail_message_(std::move(fail_message)) {}
  void NotifyGetAgencyError() override;
  std::string NotifyWriteAgency(const Error& err) override;

 private:
  std::shared_ptr<prom::CounterVec> metrics_;
  std::string fail_message_;
};

// One transaction; never retried. notifier may be null.
Result<void> WriteTransaction(const Context& ctx, const KeyChanges& keys, AgencyController& controller,
                              AgencyMetricsNotifier* notifier, const log::Logger& logger);

using UpdateFunc = std::function<Result<void>(const Context& ctx, const KeyChanges& keys)>;

// Retries update for up to timeout (120 s in the system); a precondition
// failure ends it at once. No key changes: nothing is called.
Result<void> UpdateAgencyRetry(const Context& ctx, const KeyChanges& keys, const UpdateFunc& update,
                               Duration timeout = std::chrono::seconds(120));

}  // namespace vivodareze::sorveldb
