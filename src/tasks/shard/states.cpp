/*
 * Maps the numeric states of the two shard machines to log text and to the coarser status that is
 * reported, and judges whether the states of both ends can belong together. All of it is
 * stateless. The two fit checks compare ranges, so they depend on the numeric order of the state
 * constants: renumbering them or inserting one changes which pairs fit.
 */
#include "tasks/shard/states.h"

namespace vivodareze::tasks::shard {

std::string SendStateText(int64_t state) {
  switch (state) {
    case kSendWaitForStart: return "waiting for receiver to request a start";
    case kSendStartRequested: return "receiver has requested a start";
    case kSendKeysChunksSent: return "keys chunks have been sent";
    case kSendStartDocumentUpdates: return "start to send document updates";
    case kSendDocumentUpdates: return "sending document updates";
    case kSendCancelled: return "task has been cancelled";
    case kSendFailed: return "failed";
    default: return "unknown state";
  }
}

std::string ReceiveStateText(int64_t state) {
  switch (state) {
    case kReceiveStarting: return "starting";
    case kReceiveWaitForKeysChunks: return "waiting for keys chunks";
    case kReceiveKeysChunks: return "received keys chunks";
    case kReceiveIncrementalSync: return "incremental sync";
    case kReceiveDocumentUpdates: return "waiting for document updates";
    case kReceiveCancelled: return "task has been cancelled";
    case kReceiveFailed: return "failed";
    default: return "unknown state";
  }
}

// A cancelled sender still reports initial sync, as does an unknown state; the receiver's mapping
// below has a status of its own for cancelling.
client::SyncStatus SendStateStatus(int64_t state) {
  if (state == kSendDocumentUpdates) return client::SyncStatusRunning;
  if (state == kSendFailed) return client::SyncStatusFailed;
  return client::SyncStatusInitialSync;
}

client::SyncStatus ReceiveStateStatus(int64_t state) {
  if (state == kReceiveDocumentUpdates) return client::SyncStatusRunning;
  if (state == kReceiveCancelled) return client::SyncStatusCancelling;
  if (state == kReceiveFailed) return client::SyncStatusFailed;
  return client::SyncStatusInitialSync;
}

// A failed receiver fits whatever the sender does, but a cancelled one gets no such exemption. A
// sender that is itself cancelled or failed accepts every receiver state.
bool ReceiverStateFits(int64_t sender_state, int64_t receiver_state) {
  if (receiver_state == kReceiveFailed) return true;
  switch (sender_state) {
    case kSendWaitForStart: return receiver_state == kReceiveStarting;
    case kSendStartRequested: return receiver_state == kReceiveWaitForKeysChunks;
    // The receiver works through the keys at its own pace here: incremental sync fits, starting
    // does not.
    case kSendKeysChunksSent:
      return receiver_state >= kReceiveWaitForKeysChunks && receiver_state <= kReceiveDocumentUpdates;
    case kSendStartDocumentUpdates:
    case kSendDocumentUpdates: return receiver_state == kReceiveDocumentUpdates;
    default: return true;
  }
}

// Not the mirror of ReceiverStateFits: a receiver waiting for keys chunks accepts a sender still
// waiting for a start, a pair the other check rejects. Change each on its own terms.
bool SenderStateFits(int64_t receiver_state, int64_t sender_state) {
  if (sender_state == kSendFailed) return true;
  switch (receiver_state) {
    case kReceiveStarting: return sender_state == kSendWaitForStart;
    case kReceiveWaitForKeysChunks: return sender_state == kSendWaitForStart || sender_state == kSendStartRequested;
    case kReceiveKeysChunks:
    case kReceiveIncrementalSync: return sender_state == kSendKeysChunksSent;
    case kReceiveDocumentUpdates: return sender_state >= kSendKeysChunksSent && sender_state <= kSendDocumentUpdates;
    default: return true;
  }
}

}  // namespace vivodareze::tasks::shard
