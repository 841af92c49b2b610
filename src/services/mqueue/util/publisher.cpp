#include "services/mqueue/util/publisher.h"

#include <algorithm>
#include <optional>

#include "pkg/retry/retry.h"
#include "platform/bigbuf/large_texts.h"
#include "pkg/trigger/wait.h"

namespace vivodareze::services::mqueue::util {

Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<mqueue::MessageQueue> mq, std::string topic,
                                                std::shared_ptr<PublisherLog> log, Clock& clock) {
  if (topic.empty()) return Failure(New("topic cannot be empty"));
  if (!mq) return Failure(New("mq cannot be nil"));
  if (!log) log = NewNullPublisherLog();
  return std::make_shared<Publisher>(std::move(mq), std::move(topic), std::move(log), clock);
}

Publisher::Publisher(std::shared_ptr<mqueue::MessageQueue> mq, std::string topic, std::shared_ptr<PublisherLog> log,
                     Clock& clock)
    : mq_(std::move(mq)), topic_(std::move(topic)), log_(std::move(log)), clock_(clock) {}

bool Publisher::CanTakeMoreData() {
  std::lock_guard lock(conn_mu_);
  return conn_ && conn_->CanTakeMoreData(topic_);
}

void Publisher::Close() {
  std::shared_ptr<mqueue::MessageQueueConnection> conn;
  {
    std::lock_guard lock(conn_mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

Time Publisher::TimeOfLastPublish() {
  std::shared_lock lock(info_mu_);
  return last_message_;
}

Result<void> Publisher::PublishMessage(tasks::statemachine::Messenger& m) {
  std::lock_guard lock(conn_mu_);
  return PublishLocked(m);
}

Result<void> Publisher::PublishLocked(tasks::statemachine::Messenger& m) {
  if (!conn_) conn_ = mq_->Connect();
  // A fifth of the queue's limit is left for the envelope and for escaping
  // the chunk's text inside a JSON string.
  uint64_t chunk_size = static_cast<uint64_t>(conn_->GetMaxMessageSize() / 5) * 4;
  // Length of the last queue message refused as too large, while the same
  // chunk is being cut again.
  std::optional<size_t> refused;
  // Cuts in a row that got no shorter than the refused one.
  int unchanged = 0;
  // A message cuts its rest into pieces of even length, so a smaller chunk
  // size can give the same piece until the rest is cut into one piece more
  // (at most four shrinks of a fifth); a message that is never cut (a
  // control message) never gets shorter, and after this many such cuts it
  // is given up instead of shrinking without end under the lock.
  constexpr int kMaxUnchangedCuts = 8;
  auto shrink = [&chunk_size] {
    chunk_size = (chunk_size / 5) * 4;
    return chunk_size != 0;
  };
  for (;;) {
    m.SetCounter(message_counter_);
    auto text = m.ChunkCreator(chunk_size);
    if (!text) return Failure(retry::Permanent(Wrap(text.error(), "failed to serialize message")));
    if (refused && text->size() >= *refused) {
      // It would be refused again: cut smaller without offering it.
      if (++unchanged > kMaxUnchangedCuts || !shrink()) {
        return Failure(retry::Permanent(WithStack(mqueue::MessageTooLargeError)));
      }
      continue;
    }
    unchanged = 0;
    // A large text's block is kept for the next large text once the queue
    // and every reader let go of it.
    mqueue::Bytes bytes = bigbuf::ShareRecycled(std::move(*text));
    auto r = conn_->Publish(topic_, bytes);
    if (!r && mqueue::IsCause(r.error(), mqueue::MessageTooLargeError)) {
      if (!shrink()) return Failure(retry::Permanent(WithStack(mqueue::MessageTooLargeError)));
      refused = bytes->size();
      continue;
    }
    if (!r) {
      auto conn = std::move(conn_);
      conn->Close();
      return Failure(Wrap(r.error(), "failed to publish message, closed MQ connection"));
    }
    ++message_counter_;
    {
      std::unique_lock info(info_mu_);
      last_message_ = clock_.Now();
    }
    log_->RecordMessage(topic_, *bytes);
    if (!m.ChunkSent()) return Ok();
    refused.reset();
  }
}

Result<void> Publisher::PublishWithRetryMessage(const Context& ctx, tasks::statemachine::Messenger& m) {
  auto [retry_ctx, cancel] = WithTimeout(ctx, kPublishRetryTimeout);
  Defer release([&cancel = cancel] { cancel(); });
  Duration delay = std::chrono::milliseconds(500);
  for (;;) {
    auto r = PublishMessage(m);
    if (r) return Ok();
    if (!mqueue::IsCause(r.error(), mqueue::MemoryFullError)) return r;
    if (trigger::WaitWithContext(retry_ctx, delay) == trigger::Action::ContextDone) {
      return Failure(Wrapf(r.error(), "publish message timeout {}: {}", FormatDuration(kPublishRetryTimeout),
                           retry_ctx.Err().Text()));
    }
    delay = std::clamp<Duration>(delay * 3 / 2, std::chrono::milliseconds(500), std::chrono::seconds(5));
  }
}

}  // namespace vivodareze::services::mqueue::util
