/*
 * Decides at timed looks whether a channel has been quiet long enough for a ping. runPingLoop puts
 * one pingPass on a timer, and the duration a pass returns is the wait before the next look. The
 * pass carries the start and the pause of a full-queue spell from one look to the next.
 */
#include "tasks/shard/ping_loop.h"

#include <algorithm>
#include <optional>

#include "services/mqueue/errors.h"
#include "services/mqueue/util/publisher.h"

namespace vivodareze::tasks::shard {

namespace {

// One look at the channel, and the wait before the next.
class pingPass {
 public:
  pingPass(Clock& clock, std::shared_ptr<MessagePublisher> publisher, log::Logger log, PingMessageFactory factory)
      : clock_(clock), publisher_(std::move(publisher)), log_(std::move(log)), factory_(std::move(factory)) {}

  Duration operator()() {
    const Time now = clock_.Now();
    Duration idle = now - publisher_->TimeOfLastPublish();
    if (idle <= Duration::zero()) return kPingInterval;
    // A last publish 20 s ago gives a wait of 40 s. During a full-queue spell this shortcut is
    // off, so the ping is tried at the end of the short pause.
    if (idle < kPingInterval && !fullSince_) return kPingInterval - idle;
    auto message = factory_();
    if (!message) return kPingInterval;
    auto r = publisher_->PublishMessage(*message);
    if (r) {
      fullSince_.reset();
      log_.Debug().Msg("Sent ping");
      return kPingInterval;
    }
    if (services::mqueue::IsCause(r.error(), services::mqueue::MemoryFullError)) {
      // The queue frees memory as its readers go on: tried again soon, as
      // a publish with retry does, without a thread waiting for it.
      if (!fullSince_) {
        fullSince_ = now;
        fullPause_ = kFirstFullPause;
      } else {
        // The pauses run 500 ms, 750 ms, 1125 ms and so on, held at 5 s.
        fullPause_ = std::clamp<Duration>(fullPause_ * 3 / 2, kFirstFullPause, kMaxFullPause);
      }
      if (now - *fullSince_ < services::mqueue::util::kPublishRetryTimeout) return fullPause_;
      // Forgotten before the failure is reported, so a later full queue starts a new spell with
      // its own 300 s and a first pause of 500 ms.
      fullSince_.reset();
      r = Failure(Wrapf(r.error(), "publish message timeout {}",
                        FormatDuration(services::mqueue::util::kPublishRetryTimeout)));
    }
    log_.Error().Err(r.error()).Msg("Failed to send ping");
    return kPingRetry;
  }

 private:
  static constexpr Duration kFirstFullPause = std::chrono::milliseconds(500);
  static constexpr Duration kMaxFullPause = std::chrono::seconds(5);

  Clock& clock_;
  const std::shared_ptr<MessagePublisher> publisher_;
  const log::Logger log_;
  const PingMessageFactory factory_;
  std::optional<Time> fullSince_;
  Duration fullPause_{};
};

}  // namespace

std::shared_ptr<timedJob> runPingLoop(Clock& clock, std::shared_ptr<MessagePublisher> publisher, log::Logger log,
                                      PingMessageFactory factory) {
  if (!publisher || !factory) return nullptr;
  auto pass = std::make_shared<pingPass>(clock, std::move(publisher), std::move(log), std::move(factory));
  // The job's function shares the pass, so copying the function does not split its state.
  return timedJob::Start(clock, kPingInterval, [pass]() -> std::optional<Duration> { return (*pass)(); });
}

}  // namespace vivodareze::tasks::shard
