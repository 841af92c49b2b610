// The agency as a sync master's service sees it in tests: writes that can be
// made to fail on their leadership precondition (not retried, as after a lost
// leadership), and the emulated agency's log read back as the key operations
// each transaction carried.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster-emulator/agency.h"
#include "pkg/sorveldb/agency_write.h"
#include "quorvex/agency/keys.h"

namespace vivodareze::services::syncmaster::testing {

class FailingAgency final : public sorveldb::AgencyController {
 public:
  explicit FailingAgency(sorveldb::AgencyController& inner) : inner_(inner) {}
  Result<std::shared_ptr<quorvex::agency::Agency>> Agency(const Context& ctx) override { return inner_.Agency(ctx); }
  std::string GetAgencyClientID() override { return inner_.GetAgencyClientID(); }
  quorvex::agency::ConditionsMap GetConditions() override;
  void PreconditionFailed() override {}
  // Every write from now on fails its precondition (false: none does).
  void FailWrites(bool fail) { fail_ = fail; }

 private:
  sorveldb::AgencyController& inner_;
  std::atomic<bool> fail_{false};
};

// The operations of the agency's log entries after `since`, one list per
// transaction, each as "<op> <key below prefix>[ <compact JSON value>]".
std::vector<std::vector<std::string>> TransactionsSince(emulator::Agency& agency, uint64_t since,
                                                        const std::string& prefix);

}  // namespace vivodareze::services::syncmaster::testing
