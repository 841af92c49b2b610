/*
 * Turns records into text fit for logs, fills in and checks worker settings, and decides when two
 * records count as the same. Most text forms hand the record to MaskedJSON, while the worker
 * configuration masks a copy of itself field by field. SetDefaults has to run before Validate: a
 * freshly made configuration has both replication factors at zero, which the one repairs and the
 * other refuses.
 */
#include "client/internal_records.h"

#include <fmt/format.h>

namespace vivodareze::client {

bool MessageQueueConfig::Equals(const MessageQueueConfig& other) const {
  return Authentication.Equals(other.Authentication) && Endpoints.EqualsOrder(other.Endpoints);
}

std::string MessageQueueConfig::String() const { return MaskedJSON(*this); }
std::string MessageQueueConfigExt::String() const { return MaskedJSON(*this); }
std::string UpdateMQConfigRequest::String() const { return MaskedJSON(*this); }
std::string ConfigurationRequest::String() const { return MaskedJSON(*this); }
std::string WorkerRegistrationRequest::String() const { return MaskedJSON(*this); }
std::string OutgoingSynchronizationRequest::String() const { return MaskedJSON(*this); }
std::string OutgoingSynchronizationResponse::String() const { return MaskedJSON(*this); }
std::string StartTaskRequest::String() const { return MaskedJSON(*this); }
std::string DirectMQTopicEndpoint::String() const { return MaskedJSON(*this); }
std::string DirectMQToken::String() const { return MaskedJSON(*this); }
std::string DirectMQTokenRequest::String() const { return MaskedJSON(*this); }
std::string SetDirectMQTopicTokenRequest::String() const { return MaskedJSON(*this); }

// ---- WorkerConfiguration --------------------------------------------------

void WorkerConfiguration::SetDefaults() {
  // Only values of zero or below are replaced; the two factors are not fitted to each other. A
  // minimum of 5 with a maximum of 3 stays as it is and is left for Validate to refuse.
  if (Cluster.MinReplicationFactor <= 0) Cluster.MinReplicationFactor = 1;
  if (Cluster.MaxReplicationFactor <= 0) Cluster.MaxReplicationFactor = kMaxReplicationFactorDefault;
}

Result<void> WorkerConfiguration::Validate() const {
  // The first failure is returned, so the lower bounds come before the comparison: minimum 3 with
  // maximum 0 is reported as a maximum below 1. Equal factors pass.
  if (Cluster.MinReplicationFactor <= 0) return Failure(New("MinReplicationFactor must be >= 1"));
  if (Cluster.MaxReplicationFactor <= 0) return Failure(New("MaxReplicationFactor must be >= 1"));
  if (Cluster.MaxReplicationFactor < Cluster.MinReplicationFactor) {
    return Failure(New("MaxReplicationFactor must be >= MinReplicationFactor"));
  }
  return Ok();
}

std::string WorkerConfiguration::AsMaskedString() const {
  // Masking overwrites fields in place, so it works on a copy and this configuration keeps its
  // real secrets.
  WorkerConfiguration copy = *this;
  copy.Cluster.JWTSecret = json::Mask(copy.Cluster.JWTSecret);
  copy.HTTPServer.Key = json::Mask(copy.HTTPServer.Key);
  // The certificate carries no kSecret mark in its field table, so this line is what hides it.
  copy.HTTPServer.Certificate = json::Mask(copy.HTTPServer.Certificate);
  // The reference must point into the copy; the four assignments below write through it.
  tasks::TLSAuthentication& auth = copy.MessageQueue.Config.Authentication;
  auth.CACertificate = json::Mask(auth.CACertificate);
  auth.Client.ClientCertificate = json::Mask(auth.Client.ClientCertificate);
  auth.Client.ClientKey = json::Mask(auth.Client.ClientKey);
  auth.Client.ClientToken = json::Mask(auth.Client.ClientToken);
  auto text = MarshalJSON(copy);
  // The return type has no room for an error, so a failure comes back as the text itself.
  if (!text) return fmt::format("<failed to Marshal: {}>", text.error().Text());
  return *text;
}

// ---- WorkerRegistration ---------------------------------------------------

Result<void> WorkerRegistration::Validate() const {
  if (ID.empty()) return Failure(New("ID empty"));
  if (Endpoint.empty()) return Failure(New("Endpoint empty"));
  // Zero is the member's initial value and stands for an ID that was not set.
  if (ServerID == 0) return Failure(New("ServerID == 0"));
  return Ok();
}

// ---- Status reports -------------------------------------------------------

bool IsSignificantDelayDiff(Duration delay, Duration base) {
  if (base.count() == 0) return delay.count() != 0;
  // Taken in floating point, as whole-number division would make 190 against 100 look like 1. A
  // delay of 109 against 100 gives 1.09 and is insignificant, 111 gives 1.11 and is significant.
  const double quotient = static_cast<double>(delay.count()) / static_cast<double>(base.count());
  return quotient < 0.9 || quotient > 1.1;
}

bool SynchronizationStatus::IsSame(const SynchronizationStatus& other) const {
  // The other report's delay is the base, so the result can depend on the side asked: 90 against
  // 100 gives 0.9 and counts as the same, 100 against 90 gives 1.11 and does not.
  return Status.value == other.Status.value && StatusMessage == other.StatusMessage &&
         LastMessage == other.LastMessage && LastDataChange == other.LastDataChange &&
         LastShardMasterChange == other.LastShardMasterChange && ShardMasterKnown == other.ShardMasterKnown &&
         InSync == other.InSync && InSyncAt == other.InSyncAt && !IsSignificantDelayDiff(Delay, other.Delay);
}

}  // namespace vivodareze::client
