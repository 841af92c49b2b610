/*
 * Hands out the data messages of a reply, one per call. OnePartition gives away its single
 * message, so a second call fails for good. DocumentsPartition requests documents from offset_
 * onwards and moves the offset on, until an answer is marked done or an error is permanent.
 */
#include "tasks/shard/partitions.h"

#include "pkg/retry/retry.h"
#include "tasks/shard/data_bodies.h"

namespace vivodareze::tasks::shard {

std::expected<tasks::statemachine::Partitioner::Partition, tasks::statemachine::Partitioner::Failed> OnePartition::GetNextPartition(
    const Context&) {
  if (!msg_) return std::unexpected(Failed{New("data message can not be nil"), true});
  return Partition{std::move(msg_)};
}

std::expected<tasks::statemachine::Partitioner::Partition, tasks::statemachine::Partitioner::Failed>
DocumentsPartition::GetNextPartition(const Context& ctx) {
  if (finished_) return std::unexpected(Failed{errPermanent_, static_cast<bool>(errPermanent_)});
  auto got = KeyExchange->DocumentsByOffset(ctx, KeyRevPairs, ChunkSize, ChunkLow, ChunkIndex, ChunkIndices, offset_);
  if (!got) {
    Error err = got.error();
    // Unwrapping a permanent error gives a different one, which is how it is told apart. Other
    // errors leave offset_ and finished_ alone, so the next call asks for the same documents.
    if (retry::GetCausePermanentError(err) != err) {
      finished_ = true;
      errPermanent_ = err;
    }
    return std::unexpected(Failed{err, static_cast<bool>(errPermanent_)});
  }
  // Counted before the list is moved away below; answers of 100 and 40 documents bring offset_ to
  // 140.
  offset_ += static_cast<int>(got->Documents.size());
  if (got->Done) finished_ = true;
  auto body = std::make_shared<DocumentsResponseMessage>();
  body->Documents = record::RawJSONList(std::move(got->Documents));
  body->KeyRevPairs = std::move(got->KeyRevs);
  body->ChunkSize = ChunkSize;
  auto msg = tasks::statemachine::NewDataMessage(TaskID, ReceiverID, ActionID, State, body, clock->Now());
  auto event = Log.Debug();
  event.Int("type", kDocuments).Str("action", ActionID);
  if (finished_) event.Int("documents", offset_);
  event.Msg("publishing documents partition message");
  return Partition{std::move(msg)};
}

}  // namespace vivodareze::tasks::shard
