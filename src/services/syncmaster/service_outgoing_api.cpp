/*
 * Passes each outgoing call on through answerOutgoing, which decides where it is carried out.
 * Every method packs its arguments into two closures, one for the local service and one for a
 * master's client, and returns whatever answerOutgoing returns. The choice of place thus sits in
 * one spot, and the methods merely translate arguments between the two interfaces. The closures
 * capture by reference, so they have to run before the method returns.
 */
#include "services/syncmaster/service_outgoing_api.h"

#include "client/client_master_api.h"

namespace vivodareze::services::syncmaster {

using ShardEntries = std::vector<client::SynchronizationShardStatusRequestEntry>;

// Here the local service answers at once, on the caller's thread; the context, the method name and
// the remote closure play no part.
Result<void> ServiceOutgoingAPI::answerOutgoing(const Context&, const char*, const Local& local, const Remote&) {
  return local(outgoingService());
}

// The same for registration, which returns a response instead of a bare success. The closure types
// tell the two overloads apart, so callers wrap their lambdas explicitly.
Result<client::OutgoingSynchronizationResponse> ServiceOutgoingAPI::answerOutgoing(const Context&, const char*,
                                                                                   const LocalRegistration& local,
                                                                                   const RemoteRegistration&) {
  return local(outgoingService());
}

Result<client::OutgoingSynchronizationResponse> ServiceOutgoingAPI::OutgoingSynchronization(
    const Context& ctx, const client::OutgoingSynchronizationRequest& input) {
  // LocalRegistration and RemoteRegistration select the overload with a response; Local and Remote
  // in the methods below select the other.
  return answerOutgoing(
      ctx, "OutgoingSynchronization",
      LocalRegistration([&](SynchronizationServiceAPI& s) { return s.OutgoingSynchronization(ctx, input); }),
      RemoteRegistration([&](client::MasterAPI& m) { return m.OutgoingSynchronization(ctx, input); }));
}

Result<void> ServiceOutgoingAPI::CancelOutgoingSynchronization(
    const Context& ctx, const std::string& remoteID, const quorvex::v2::sorveldb::shared::ServerMode& serverMode) {
  // The local service takes the typed mode, while the client takes its string, so "readonly" goes
  // out as plain text.
  return answerOutgoing(
      ctx, "CancelOutgoingSynchronization",
      Local([&](SynchronizationServiceAPI& s) { return s.CancelOutgoingSynchronization(ctx, remoteID, serverMode); }),
      Remote([&](client::MasterAPI& m) { return m.CancelOutgoingSynchronization(ctx, remoteID, serverMode.value); }));
}

Result<void> ServiceOutgoingAPI::CreateOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return answerOutgoing(
      ctx, "CreateOutgoingSynchronizationBarrier",
      Local([&](SynchronizationServiceAPI& s) { return s.CreateOutgoingSynchronizationBarrier(ctx, remoteID); }),
      Remote([&](client::MasterAPI& m) { return m.CreateOutgoingSynchronizationBarrier(ctx, remoteID); }));
}

Result<void> ServiceOutgoingAPI::CancelOutgoingSynchronizationBarrier(const Context& ctx, const std::string& remoteID) {
  return answerOutgoing(
      ctx, "CancelOutgoingSynchronizationBarrier",
      Local([&](SynchronizationServiceAPI& s) { return s.CancelOutgoingSynchronizationBarrier(ctx, remoteID); }),
      Remote([&](client::MasterAPI& m) { return m.CancelOutgoingSynchronizationBarrier(ctx, remoteID); }));
}

Result<void> ServiceOutgoingAPI::OutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                          const std::string& dbName, const std::string& colName,
                                                          int64_t shardIndex,
                                                          const client::OutgoingSynchronizeShardRequest& input) {
  // The service wants the two channel names apart, control before data. Both are strings, so
  // swapping them would compile unnoticed.
  return answerOutgoing(ctx, "OutgoingSynchronizeShard", Local([&](SynchronizationServiceAPI& s) {
                          return s.OutgoingSynchronizeShard(ctx, remoteID, dbName, colName, shardIndex,
                                                            input.Channels.Control, input.Channels.Data);
                        }),
                        Remote([&](client::MasterAPI& m) {
                          // The client gets the request whole, but the shard index as an int. The
                          // narrowing happens in the remote closure alone; the local one passes
                          // all 64 bits.
                          return m.OutgoingSynchronizeShard(ctx, remoteID, dbName, colName,
                                                            static_cast<int>(shardIndex), input);
                        }));
}

Result<void> ServiceOutgoingAPI::CancelOutgoingSynchronizeShard(const Context& ctx, const std::string& remoteID,
                                                                const std::string& dbName,
                                                                const std::string& colName, int64_t shardIndex) {
  return answerOutgoing(ctx, "CancelOutgoingSynchronizeShard", Local([&](SynchronizationServiceAPI& s) {
                          return s.CancelOutgoingSynchronizeShard(ctx, remoteID, dbName, colName, shardIndex);
                        }),
                        Remote([&](client::MasterAPI& m) {
                          return m.CancelOutgoingSynchronizeShard(ctx, remoteID, dbName, colName,
                                                                  static_cast<int>(shardIndex));
                        }));
}

Result<void> ServiceOutgoingAPI::OutgoingSynchronizeShardStatus(const Context& ctx, const ShardEntries& entries) {
  // The entries go on as one batch and are not sent one by one, because the service refuses a
  // batch as a whole when an entry is malformed. Splitting it here would let the valid part
  // through.
  return answerOutgoing(
      ctx, "OutgoingSynchronizeShardStatus",
      Local([&](SynchronizationServiceAPI& s) { return s.OutgoingSynchronizeShardStatus(ctx, entries); }),
      Remote([&](client::MasterAPI& m) { return m.OutgoingSynchronizeShardStatus(ctx, entries); }));
}

Result<void> ServiceOutgoingAPI::OutgoingResetShardSynchronization(const Context& ctx, const std::string& remoteID,
                                                                   const std::string& dbName,
                                                                   const std::string& colName, int64_t shardIndex,
                                                                   const std::string& newControlChannel,
                                                                   const std::string& newDataChannel) {
  // Takes the new channels as two separate strings on both paths, unlike OutgoingSynchronizeShard,
  // whose request carries them together. The order is again control, then data.
  return answerOutgoing(ctx, "OutgoingResetShardSynchronization", Local([&](SynchronizationServiceAPI& s) {
                          return s.OutgoingResetShardSynchronization(ctx, remoteID, dbName, colName, shardIndex,
                                                                     newControlChannel, newDataChannel);
                        }),
                        Remote([&](client::MasterAPI& m) {
                          return m.OutgoingResetShardSynchronization(ctx, remoteID, dbName, colName,
                                                                     static_cast<int>(shardIndex), newControlChannel,
                                                                     newDataChannel);
                        }));
}

}  // namespace vivodareze::services::syncmaster
