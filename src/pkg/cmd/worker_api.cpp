/*
 * Adapts a shared sync worker to the interface the REST server calls. Most calls go straight
 * through with their arguments and result unchanged; the message fetches also convert the queue's
 * message records into the server's type. A fetch can return its messages directly, hand them to a
 * callback, or pass them on to be turned into an answer, and these paths share one conversion. The
 * adapter keeps no state besides its pointer to the worker.
 */
#include "pkg/cmd/worker_api.h"

#include "pkg/cmd/served_answer.h"

namespace vivodareze::cmd {

namespace {

class workerAPI final : public services::server::WorkerAPI {
 public:
  explicit workerAPI(std::shared_ptr<services::syncworker::SyncWorker> worker) : worker_(std::move(worker)) {}

  Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channel, int64_t offset) override {
    return worker_->CommitDirectMQMessage(ctx, channel, offset);
  }
  Result<std::vector<services::server::DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                             const std::string& channel) override {
    return Convert(worker_->GetDirectMQMessages(ctx, channel));
  }
  // The result arrives through `done`, not as a return value. The callback is moved into the
  // lambda because it must survive until the worker delivers, which may be after this call has
  // returned.
  void HoldDirectMQMessages(const Context& ctx, const std::string& channel,
                            services::server::DirectMQFetchDone done) override {
    worker_->HoldDirectMQMessages(ctx, channel, [done = std::move(done)](services::mqueue::direct::FetchAnswer got) {
      done(Convert(std::move(got)));
    });
  }
  void HoldDirectMQAnswer(const Context& ctx, const std::string& channel,
                          services::server::DirectMQAnswerDone done) override {
    // Builds on the method above, so failures and messages arrive already converted. The context
    // is copied for the later call, and the lambda is mutable so that it can move `done` onwards;
    // it therefore serves a single delivery.
    HoldDirectMQMessages(ctx, channel, [ctx, done = std::move(done)](
                                           Result<std::vector<services::server::DirectMQMessage>> got) mutable {
      AnswerWithinBudget(ctx, ServedAnswers(), std::move(got), std::move(done));
    });
  }
  Result<void> Configure(const Context& ctx, const std::string& jwt_secret) override {
    return worker_->Configure(ctx, jwt_secret);
  }
  Result<void> Health(const Context& ctx) override { return worker_->Health(ctx); }
  bool IsDirectMQTokenValid(std::string_view channel, std::string_view token) override {
    // The worker is given strings, so the views are copied for the call.
    return worker_->IsDirectMQTokenValid(std::string(channel), std::string(token));
  }
  Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channel, const std::string& token,
                                     Duration ttl) override {
    return worker_->SetDirectMQTopicToken(ctx, channel, token, ttl);
  }
  Result<void> StartTask(const Context& ctx, const client::StartTaskRequest& request) override {
    return worker_->StartTask(ctx, request);
  }
  Result<void> StopTask(const Context& ctx, const std::string& task_id) override {
    return worker_->StopTask(ctx, task_id);
  }

 private:
  // The bytes stay shared with the queue.
  static Result<std::vector<services::server::DirectMQMessage>> Convert(
      Result<std::vector<services::mqueue::direct::DirectMQMessage>> held) {
    // A failure passes on with its error unchanged, while an empty list is a success with no
    // messages.
    if (!held) return Failure(held.error());
    std::vector<services::server::DirectMQMessage> out;
    out.reserve(held->size());
    // `held` was taken by value, so each message can be moved out. Order and offsets are kept.
    for (auto& m : *held) out.push_back({m.Offset, std::move(m.Message)});
    return out;
  }

  // Shared, so the worker lives at least as long as the adapter.
  std::shared_ptr<services::syncworker::SyncWorker> worker_;
};

}  // namespace

std::shared_ptr<services::server::WorkerAPI> NewWorkerAPI(std::shared_ptr<services::syncworker::SyncWorker> worker) {
  return std::make_shared<workerAPI>(std::move(worker));
}

}  // namespace vivodareze::cmd
