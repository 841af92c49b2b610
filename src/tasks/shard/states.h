// The state codes of both shard state machines, the texts and statuses they
// report, and which states of the two sides fit together.
#pragma once

#include <cstdint>
#include <string>

#include "client/sync_status.h"

namespace vivodareze::tasks::shard {

// Codes shared by both machines.
inline constexpr int64_t kStateStart = 0;
inline constexpr int64_t kStateCancelled = 99;
inline constexpr int64_t kStateFailed = 9999;

// The sender's codes.
enum sendState : int64_t {
  kSendWaitForStart = 0,        // sends Restart, waits for a 1001
  kSendStartRequested = 1,      // snapshot and key chunks
  kSendKeysChunksSent = 2,      // answers 1002, 1003, 1004
  kSendStartDocumentUpdates = 3,  // starting the WAL listener
  kSendDocumentUpdates = 4,     // streaming 5010
  kSendCancelled = 99,
  kSendFailed = 9999,
};

// The receiver's codes.
enum receiveState : int64_t {
  kReceiveStarting = 0,
  kReceiveWaitForKeysChunks = 1,
  kReceiveKeysChunks = 2,
  kReceiveIncrementalSync = 3,
  kReceiveDocumentUpdates = 4,
  kReceiveCancelled = 99,
  kReceiveFailed = 9999,
};

// "waiting for receiver to request a start" ... "unknown state".
std::string SendStateText(int64_t state);
std::string ReceiveStateText(int64_t state);

// What each side reports as the shard's status for a state.
client::SyncStatus SendStateStatus(int64_t state);
client::SyncStatus ReceiveStateStatus(int64_t state);

// Whether the receiver's state fits the sender's own (checked by the sender
// on 2001). A receiver in 9999 always fits, and a sender in 99 or 9999 (or
// any state without a rule) compares nothing.
bool ReceiverStateFits(int64_t sender_state, int64_t receiver_state);
// Whether the sender's state fits the receiver's own (checked on 5998).
bool SenderStateFits(int64_t receiver_state, int64_t sender_state);

}  // namespace vivodareze::tasks::shard
