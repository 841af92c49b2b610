/*
 * Writes key changes to the agency as a single transaction and reports the outcome.
 * WriteTransaction gets the client from the controller, adds the controller's conditions and tells
 * the tracker, the notifier and the controller what happened. UpdateAgencyRetry repeats such a
 * write through a callback but gives up at once on a failed precondition, which WriteTransaction
 * passes on wrapped.
 */
#include "pkg/sorveldb/agency_write.h"

#include "pkg/retry/retry.h"
#include "pkg/sorveldb/errors.h"
#include "pkg/sorveldb/status_tracker.h"

namespace vivodareze::sorveldb {
namespace agency = quorvex::agency;
namespace {

// The label values go in the order operation, result, kind, which the vector must have been made
// with. A null vector turns counting off.
void Count(prom::CounterVec* metrics, const std::string& op, const std::string& result, const std::string& kind) {
  if (metrics != nullptr) metrics->WithLabelValues({op, result, kind}).Inc();
}

}  // namespace

void AgencySaveNotify::NotifyGetAgencyError() { Count(metrics_.get(), "save", "failure", "client"); }

std::string AgencySaveNotify::NotifyWriteAgency(const Error& err) {
  if (err) {
    Count(metrics_.get(), "save", "failure", "writekey");
    return fail_message_;
  }
  Count(metrics_.get(), "save", "success", "");
  return "";
}

void AgencyDeleteNotify::NotifyGetAgencyError() { Count(metrics_.get(), "delete", "failure", "client"); }

std::string AgencyDeleteNotify::NotifyWriteAgency(const Error& err) {
  if (err) {
    Count(metrics_.get(), "delete", "failure", "deletekeys");
    return fail_message_;
  }
  Count(metrics_.get(), "delete", "success", "");
  return "";
}

Result<void> WriteTransaction(const Context& ctx, const KeyChanges& keys, AgencyController& controller,
                              AgencyMetricsNotifier* notifier, const log::Logger& logger) {
  auto client = controller.Agency(ctx);
  if (!client) {
    // No transaction exists yet, so the controller is not told of a precondition and the failure
    // is counted under "client".
    sorveldb::AgencyTracker().Track(logger, client.error());
    if (notifier != nullptr) notifier->NotifyGetAgencyError();
    return Failure(Wrap(client.error(), "Agency get failed"));
  }
  agency::Transaction t(controller.GetAgencyClientID(), {});
  for (const auto& k : keys) t.AddKey(k);
  for (const auto& [key, condition] : controller.GetConditions()) {
    (void)t.AddConditionByFullKey(key, condition);  // a second condition for a key is left out
  }
  auto written = (*client)->WriteTransaction(ctx, t);
  if (written) {
    if (notifier != nullptr) (void)notifier->NotifyWriteAgency(Error());
    return Ok();
  }
  // The controller learns of a lost precondition first, whether or not there is a notifier.
  if (sorveldb::IsPreconditionFailed(written.error())) controller.PreconditionFailed();
  sorveldb::AgencyTracker().Track(logger, written.error());
  if (notifier != nullptr) {
    std::string message = notifier->NotifyWriteAgency(written.error());
    logger.Error().Err(written.error()).Msg(message);
  }
  return Failure(Wrap(written.error(), "WriteTransaction failed"));
}

Result<void> UpdateAgencyRetry(const Context& ctx, const KeyChanges& keys, const UpdateFunc& update,
                               Duration timeout) {
  if (keys.empty()) return Ok();
  auto r = retry::RetryWithContext(
      ctx,
      [&](const Context& attempt) -> Result<void> {
        auto done = update(attempt, keys);
        // Permanent ends the retries: the same conditions would most likely fail again, as when
        // another master has taken the lead.
        if (!done && sorveldb::IsPreconditionFailed(done.error())) return Failure(retry::Permanent(done.error()));
        return done;
      },
      timeout);
  // The timeout is named in the text for a permanent error too, so "2m0s" there does not mean that
  // two minutes passed.
  if (!r) return Failure(Wrap(r.error(), "RetryWithContext timeout `" + FormatDuration(timeout) + "`"));
  return Ok();
}

}  // namespace vivodareze::sorveldb
