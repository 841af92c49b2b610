/*
 * Brings the worker CA from the agency into memory, or makes and stores one, and signs worker
 * certificates with it. initializeCA loads the record, creates it if incomplete, parses it, and
 * publishes the result after each of these steps. Readers take one snapshot through current() and
 * work on it without the lock, so signing does not hold up a publish. Until a parsed CA is
 * published, certificate requests are refused.
 */
#include "services/syncmaster/worker_ca.h"

#include "client/status_error.h"
#include "pkg/retry/retry.h"
#include "pkg/sorveldb/status_tracker.h"
#include "quorvex/agency/agency.h"
#include "quorvex/codec.h"
#include "services/syncmaster/fenced_registry.h"
#include "services/syncmaster/keys.h"
#include "services/syncmaster/metrics.h"
#include "services/syncmaster/registry_load.h"

namespace vivodareze::services::syncmaster {
namespace {

constexpr Duration kCALoadTimeout = seconds(60);

Result<WorkerCA> loadWorkerCA(const Context& ctx, sorveldb::AgencyController& agency,
                              const log::Logger& log) {
  auto ca = LoadRegistry<WorkerCA>(ctx, agency,
                                   {.key = workerCAKey,
                                    .counters = *PackageMetrics().workerCA,
                                    .countClientFailure = false,
                                    .readFailed = "Failed to read workerCA",
                                    .empty = "Found empty workerCA",
                                    .valid = "Found valid workerCA"},
                                   log);
  if (!ca) return Failure(ca.error());
  // No stored value becomes an empty WorkerCA, which tells initializeCA to make one. A failed read
  // stays an error, so an agency that can't be read does not lead to a new CA.
  return ca->value_or(WorkerCA{});
}

Result<WorkerCA> createWorkerCA() {
  auto made = certificates::CreateCertificate({.ValidFor = kWorkerCAValidFor, .IsCA = true, .ECDSACurve = "P521"});
  if (!made) return Failure(Wrap(made.error(), "CreateCertificate failed"));
  return WorkerCA{kWorkerCAStructureVersion, made->Certificate, made->Key};
}

}  // namespace

std::shared_ptr<const WorkerCAKeeper::Published> WorkerCAKeeper::current() const {
  std::shared_lock lock(mu_);
  // The copied pointer keeps this value alive for the caller even if publish replaces it a moment
  // later.
  return published_;
}

void WorkerCAKeeper::publish(std::shared_ptr<const Published> p) {
  std::unique_lock lock(mu_);
  published_ = std::move(p);
}

Result<void> WorkerCAKeeper::initializeCA(const Context& ctx, sorveldb::AgencyController& agency,
                                          const log::Logger& caLog) {
  caLog.Info().Msg("Loading existing worker CA...");
  WorkerCA ca;
  auto loaded = retry::Retry(
      [&]() -> Result<void> {
        auto r = loadWorkerCA(ctx, agency, caLog);
        if (!r) return Failure(Wrap(r.error(), "loadWorkerCA failed"));
        ca = std::move(*r);
        return Ok();
      },
      kCALoadTimeout, ctx.clock());
  if (!loaded) return Failure(Wrap(loaded.error(), "Retry failed"));
  // Until it is parsed again, this leadership issues nothing with an older CA.
  publish(std::make_shared<Published>(Published{ca, nullptr}));

  if (ca.IsEmpty()) {
    caLog.Info().Msg("Creating worker CA");
    auto created = createWorkerCA();
    if (!created) return Failure(Wrap(created.error(), "createWorkerCA failed"));
    caLog.Debug().Msg("Storing workerCA");
    sorveldb::AgencySaveNotify notifier(PackageMetrics().workerCA, "Failed to save worker CA");
    KeyChanges changes{quorvex::agency::NewKeySet(workerCAKey, quorvex::BodyOf(*created), Duration(0))};
    // Saved before it is published: if the write fails, the new CA is dropped here and no worker
    // gets a certificate from a CA the agency does not hold.
    if (auto saved = WriteFenced(ctx, changes, agency, &notifier, caLog); !saved) {
      return Failure(Wrap(saved.error(), "UpdateAgencyRetry failed"));
    }
    ca = std::move(*created);
    publish(std::make_shared<Published>(Published{ca, nullptr}));
  }

  caLog.Debug().Msg("Parsing worker CA...");
  auto parsed = certificates::LoadCAFromPEM(ca.Certificate, ca.Key);
  // On this path the record stays published without its parsed form, so CACertificate returns the
  // stored text while CreateWorkerTLSCertificate still answers 503.
  if (!parsed) return Failure(Wrap(parsed.error(), "LoadCAFromPEM failed"));
  publish(std::make_shared<Published>(
      Published{std::move(ca), std::make_shared<const certificates::CA>(std::move(*parsed))}));
  return Ok();
}

Result<WorkerCertificate> WorkerCAKeeper::CreateWorkerTLSCertificate(const std::string& host, Duration validFor) const {
  // The check and the signing use the same snapshot. Asking current() twice could give a parsed CA
  // first and none the second time, while initializeCA runs again.
  auto ca = current();
  if (!ca->parsed) return Failure(WithMessage(client::ServiceUnavailableError, "CA certificate not initialized"));
  auto made = certificates::CreateCertificate({.Hosts = {host}, .ValidFor = validFor, .ECDSACurve = "P256"},
                                              ca->parsed.get());
  if (!made) return Failure(Wrap(made.error(), "CreateCertificate failed"));
  return WorkerCertificate{made->Certificate, made->Key};
}

std::string WorkerCAKeeper::CACertificate() const { return current()->record.Certificate; }

}  // namespace vivodareze::services::syncmaster
