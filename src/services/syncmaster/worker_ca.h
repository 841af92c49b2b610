// The data center's worker CA: one self-signed certificate authority whose
// certificate and private key the leader keeps in the agency under
// "workerCA", so that every leader signs worker certificates with the same
// CA. The first leader that finds no complete record makes one; nothing
// renews it.
//
// The CA (record and parsed form) is published as one immutable value that
// is swapped whole: readers never see a half-written CA while a new
// leadership loads it again. The key is a secret: never logged, never part
// of an error text.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/sorveldb/agency_write.h"
#include "certificates/create.h"
#include "platform/log/logger.h"
#include "platform/record/fields.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::services::syncmaster {

inline constexpr const char* kWorkerCAStructureVersion = "0.1";
// A worker CA lasts 40 years of 365 days.
inline constexpr Duration kWorkerCAValidFor = hours(350400);

struct WorkerCA {
  std::string StructureVersion;
  std::string Certificate;  // PEM
  std::string Key;          // PEM, secret

  static constexpr auto Fields() {
    using R = WorkerCA;
    return record::Table(record::MakeField("structureVersion", &R::StructureVersion),
                         record::MakeField("certificate", &R::Certificate),
                         record::MakeField("key", &R::Key, record::kSecret));
  }
  bool IsEmpty() const { return Certificate.empty() || Key.empty(); }
};

struct WorkerCertificate {
  std::string Certificate;  // the new certificate followed by the CA's
  std::string Key;          // PEM, secret
};

class WorkerCAKeeper {
 public:
  // Loads the CA (retried for up to 60 s), makes and stores a new one when
  // the stored record lacks its certificate or key, and parses it.
  Result<void> initializeCA(const Context& ctx, sorveldb::AgencyController& agency,
                            const log::Logger& caLog);

  // A new P-256 server certificate for the host (an IP address or a DNS
  // name), signed by the CA and valid for validFor; 503 "CA certificate not
  // initialized" before initializeCA succeeded.
  Result<WorkerCertificate> CreateWorkerTLSCertificate(const std::string& host, Duration validFor) const;
  // The CA certificate in PEM; empty before initialisation.
  std::string CACertificate() const;

 private:
  struct Published {
    WorkerCA record;
    std::shared_ptr<const certificates::CA> parsed;  // none until parsed
  };
  std::shared_ptr<const Published> current() const;
  void publish(std::shared_ptr<const Published> p);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Published> published_ = std::make_shared<Published>();
};

}  // namespace vivodareze::services::syncmaster
