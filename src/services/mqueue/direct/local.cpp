#include "services/mqueue/direct/local.h"

#include <map>
#include <mutex>
#include <utility>
#include <shared_mutex>

#include "pkg/logging/logging.h"
#include "platform/log/logger.h"
#include "services/mqueue/direct/errors.h"
#include "services/mqueue/metrics.h"

namespace vivodareze::services::mqueue::direct {

namespace {

// The labelled counters, looked up once rather than at every publish.
prom::Counter& PublishedOK() {
  static prom::Counter& c =
      mqueue::PublishedCounter().WithLabelValues({mqueue::kResultSuccess, "", mqueue::kTypeDirect});
  return c;
}
prom::Counter& PublishedTooLarge() {
  static prom::Counter& c = mqueue::PublishedCounter().WithLabelValues(
      {mqueue::kResultFailure, mqueue::kDetailTooLarge, mqueue::kTypeDirect});
  return c;
}

class LocalQueue;

class LocalConnection : public mqueue::MessageQueueConnection {
 public:
  explicit LocalConnection(std::shared_ptr<LocalQueue> mq) : mq_(std::move(mq)) {}

  bool CanTakeMoreData(const std::string& topic) override;
  void Close() override {}
  Result<void> CreateTopic(const Context&, const std::string&) override {
    // The topic comes into being on its first publish.
    mqueue::CreateTopicCounter().WithLabelValues({mqueue::kResultSuccess, "", mqueue::kTypeDirect}).Inc();
    return Ok();
  }
  Result<void> DeleteTopics(const std::vector<std::string>& topics) override;
  int64_t GetMaxMessageSize() override { return kMaxMessageSize; }
  Result<void> Publish(const std::string& topic, mqueue::Bytes message) override;
  Result<std::shared_ptr<mqueue::MessageQueueSubscription>> Subscribe(const Context&, const std::string&,
                                                                      const std::string&, const std::string&,
                                                                      uint64_t) override {
    return Failure(NotImplementedError);
  }

 private:
  std::shared_ptr<LocalQueue> mq_;
};

class LocalQueue : public DirectLocalMQ, public std::enable_shared_from_this<LocalQueue> {
 public:
  LocalQueue(log::Logger log, std::unique_ptr<MemoryManager> memory)
      : log_(std::move(log)), memory_(std::move(memory)) {}

  std::shared_ptr<mqueue::MessageQueueConnection> Connect() override {
    log_.Debug().Msg("Connect");
    return std::make_shared<LocalConnection>(shared_from_this());
  }

  Result<void> RenewTokens(const Context&) override { return Ok(); }

  bool CanTakeMoreData(const std::string& topic) override {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topic);
    return it != topics_.end() && it->second->CanTakeMoreData();
  }

  Result<void> Publish(const std::string& topic_name, mqueue::Bytes message);
  int CleanupTopics(const std::vector<std::string>& topics) override;
  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& topic, int64_t offset) override;
  Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx, const std::string& topic,
                                                           Duration timeout) override;
  void HoldFetch(const Context& ctx, const std::string& topic, Duration timeout, FetchDone done) override;

 private:
  // The answer of a held fetch whose hold ran out.
  FetchAnswer HoldEnded(const std::string& topic, HeldFetch& fetch);
  // A topic with its messages, or no topic and the event that the next
  // topic creation fires.
  struct Look {
    std::shared_ptr<Topic> topic;
    Topic::Snapshot snapshot;
    Event created;
  };
  Look TakeSnapshot(const std::string& name);

  // The topic, made when missing; it lives in the table while mu_ is held.
  Topic& EnsureTopicLocked(const std::string& name);

  log::Logger log_;
  std::unique_ptr<MemoryManager> memory_;
  std::shared_mutex mu_;  // before any topic's lock
  std::map<std::string, std::shared_ptr<Topic>, std::less<>> topics_;
  // Replaced at each topic creation, so that readers waiting for a missing
  // topic wake once it exists.
  Event topic_created_;
  // Held fetches of topics that do not exist yet, by topic; they move to
  // the topic when it comes into being.
  std::map<std::string, std::vector<std::shared_ptr<HeldFetch>>, std::less<>> awaited_;
};

// Answers held fetches outside every lock of the queue.
void Answer(Topic::Woken& woken) {
  for (auto& f : woken.fetches) f->Complete(woken.messages);
}

bool LocalConnection::CanTakeMoreData(const std::string& topic) { return mq_->CanTakeMoreData(topic); }

Result<void> LocalConnection::DeleteTopics(const std::vector<std::string>& topics) {
  mq_->CleanupTopics(topics);
  return Ok();
}

Result<void> LocalConnection::Publish(const std::string& topic, mqueue::Bytes message) {
  return mq_->Publish(topic, std::move(message));
}

Topic& LocalQueue::EnsureTopicLocked(const std::string& name) {
  auto it = topics_.find(name);
  if (it != topics_.end()) return *it->second;
  auto topic = std::make_shared<Topic>();
  topics_.emplace(name, topic);
  mqueue::DirectLocalTopicsGauge().Set(static_cast<double>(topics_.size()));
  log_.Info().Str("topic", name).Msg("topic has been created");
  std::exchange(topic_created_, Event()).Fire();
  if (auto waiting = awaited_.find(name); waiting != awaited_.end()) {
    topic->Hold(std::move(waiting->second));
    awaited_.erase(waiting);
  }
  return *topic;
}

Result<void> LocalQueue::Publish(const std::string& topic_name, mqueue::Bytes message) {
  const auto size = static_cast<int64_t>(mqueue::Size(message));
  if (size > kMaxMessageSize) {
    PublishedTooLarge().Inc();
    return Failure(mqueue::MessageTooLargeError);
  }
  std::unique_lock lock(mu_);
  // A reference, not a copy of the topic's pointer: two atomic operations
  // less at every publish, and the lock keeps the topic in the table.
  Topic& topic = EnsureTopicLocked(topic_name);
  if (memory_->AddGlobalUsageInAdvance(size)) {
    Topic::Woken woken;
    topic.Publish(std::move(message), &woken);
    PublishedOK().Inc();
    lock.unlock();
    Answer(woken);
    return Ok();
  }
  mqueue::MemoryThresholdExceededCounter().Inc();
  const int64_t in_use = topic.BytesInUse();
  if (in_use + size <= kTopicFullBytes) return Failure(mqueue::MemoryFullError);
  // The topic itself holds too much: its reader has stopped reading. Drop
  // what it holds so that the other topics keep flowing.
  log_.Warn()
      .Str("topic", topic_name)
      .Int("message-size", size)
      .Int("bytes-in-use", in_use)
      .Msg("Cannot publish message because allowed maximum memory will be exceeded. Flushing topic");
  memory_->AddGlobalUsage(-topic.Flush());
  return Failure(mqueue::TopicFullError);
}

int LocalQueue::CleanupTopics(const std::vector<std::string>& topics) {
  int removed = 0;
  std::vector<std::shared_ptr<HeldFetch>> held;
  {
    std::unique_lock lock(mu_);
    for (const auto& name : topics) {
      auto it = topics_.find(name);
      if (it == topics_.end()) continue;
      auto topic = std::move(it->second);
      topics_.erase(it);
      for (auto& f : topic->MarkRemoved()) held.push_back(std::move(f));
      memory_->AddGlobalUsage(-topic->BytesInUse());
      ++removed;
    }
    mqueue::DirectLocalTopicsGauge().Set(static_cast<double>(topics_.size()));
  }
  for (auto& f : held) f->Complete(Failure(NoSuchChannelError));
  mqueue::DeleteTopicsCounter().WithLabelValues({mqueue::kResultSuccess, "", mqueue::kTypeDirect}).Add(removed);
  return removed;
}

Result<void> LocalQueue::CommitDirectMQMessage(const Context&, const std::string& topic_name, int64_t offset) {
  Result<int64_t> freed;
  {
    std::shared_lock lock(mu_);
    auto it = topics_.find(topic_name);
    if (it == topics_.end()) return Failure(NoSuchChannelError);
    freed = it->second->Commit(offset);
  }
  if (!freed) return Failure(freed.error());
  memory_->AddGlobalUsage(-*freed);
  return Ok();
}

LocalQueue::Look LocalQueue::TakeSnapshot(const std::string& name) {
  std::shared_lock lock(mu_);
  auto it = topics_.find(name);
  if (it == topics_.end()) return Look{nullptr, {}, topic_created_};
  return Look{it->second, it->second->Fetch(), Event::Never()};
}

Result<std::vector<DirectMQMessage>> LocalQueue::GetDirectMQMessages(const Context& ctx, const std::string& topic,
                                                                     Duration timeout) {
  Look look = TakeSnapshot(topic);
  if (!look.snapshot.messages.empty()) return std::move(look.snapshot.messages);

  // The hold's end is watched by the waiting thread itself (no context with
  // a time-out, whose timer would wake another thread first).
  TimerCase held(ctx.clock(), timeout);
  // The wait's end: the caller's own error when it ended, else the time-out's
  // answer for the state the topic is in.
  auto ended = [&ctx](Result<std::vector<DirectMQMessage>> on_timeout) -> Result<std::vector<DirectMQMessage>> {
    if (Error e = ctx.Err()) return Failure(e);
    return on_timeout;
  };

  while (!look.topic) {
    EventCase created(look.created);
    ContextCase done(ctx);
    if (WaitAny({&created, &done, &held}) != 0) return ended(Failure(NoSuchChannelError));
    look = TakeSnapshot(topic);
    if (!look.snapshot.messages.empty()) return std::move(look.snapshot.messages);
  }
  for (;;) {
    EventCase published(look.snapshot.published);
    EventCase removed(look.snapshot.removed);
    ContextCase done(ctx);
    switch (WaitAny({&removed, &published, &done, &held})) {
      case 0:
        return Failure(NoSuchChannelError);
      case 1:
        look.snapshot = look.topic->Fetch();
        if (look.snapshot.removed.Fired()) return Failure(NoSuchChannelError);
        if (!look.snapshot.messages.empty()) return std::move(look.snapshot.messages);
        break;
      default:
        return ended(std::vector<DirectMQMessage>{});
    }
  }
}

void LocalQueue::HoldFetch(const Context& ctx, const std::string& topic, Duration timeout, FetchDone done) {
  Look look = TakeSnapshot(topic);
  if (!look.snapshot.messages.empty()) return done(std::move(look.snapshot.messages));
  if (timeout <= Duration::zero()) {
    if (Error e = ctx.Err()) return done(Failure(e));
    if (!look.topic) return done(Failure(NoSuchChannelError));
    return done(std::vector<DirectMQMessage>{});
  }

  auto fetch = std::make_shared<direct::HeldFetch>(ctx, std::move(done));
  fetch->WatchContext();
  if (fetch->Finished()) return;

  // Held where the next publish (or the topic's creation) finds it; the
  // snapshot is taken again under the topic's lock, so that a publish since
  // the first look is not missed.
  std::vector<DirectMQMessage> messages;
  bool held = false;
  bool gone = false;
  {
    std::shared_lock lock(mu_);
    if (auto it = topics_.find(topic); it != topics_.end()) {
      gone = !it->second->FetchOrHold(fetch, &messages);
      held = true;
    }
  }
  if (!held) {
    std::unique_lock lock(mu_);
    if (auto it = topics_.find(topic); it != topics_.end()) {
      gone = !it->second->FetchOrHold(fetch, &messages);
    } else {
      auto& waiting = awaited_[topic];
      std::erase_if(waiting, [](const auto& f) { return f->Finished(); });
      waiting.push_back(fetch);
    }
  }
  if (gone) {
    fetch->Complete(Failure(NoSuchChannelError));
    return;
  }
  if (!messages.empty()) {
    fetch->Complete(std::move(messages));
    return;
  }
  std::weak_ptr<LocalQueue> weak = weak_from_this();
  fetch->Hold(timeout, [weak, topic, raw = fetch.get()]() -> FetchAnswer {
    auto self = weak.lock();
    if (!self) return Failure(NoSuchChannelError);
    return self->HoldEnded(topic, *raw);
  });
}

FetchAnswer LocalQueue::HoldEnded(const std::string& topic, direct::HeldFetch& fetch) {
  if (Error e = fetch.context().Err()) return Failure(e);
  if (fetch.TopicKnown()) return std::vector<DirectMQMessage>{};
  // It waited for a topic that never came: it leaves the list of those.
  std::unique_lock lock(mu_);
  if (auto it = awaited_.find(topic); it != awaited_.end()) {
    std::erase_if(it->second, [&fetch](const auto& f) { return f.get() == &fetch || f->Finished(); });
    if (it->second.empty()) awaited_.erase(it);
  }
  return Failure(NoSuchChannelError);
}

}  // namespace

Result<std::shared_ptr<DirectLocalMQ>> NewDirectMessageQueueLocal(const MemoryConfig& config, logging::Service* logs,
                                                                  const LocalOptions& options) {
  log::Logger log = logs ? logs->MustGetLogger("mq.direct.local") : log::Logger();
  log.Debug().Msg("Created local direct MQ");
  auto memory = NewMemoryManager(config, options.memory_info);
  if (!memory) return Failure(Wrap(memory.error(), "newMemoryManager failed"));
  return std::make_shared<LocalQueue>(std::move(log), std::move(*memory));
}

}  // namespace vivodareze::services::mqueue::direct
