// Where a reader of the other data center fetches a channel's messages:
// answered by the leader's token service.
#include "client/client_worker_api.h"
#include "client/status_error.h"
#include "services/syncmaster/direct_mq_service.h"

namespace vivodareze::services::syncmaster {

// Finds the one assigned task of the channel, gives its worker a fresh token and answers with that
// token. The worker must accept the token before the reader gets it, or the reader's first fetch
// could be refused. Problems with the assignment, the worker or the token are reported as a failed
// precondition with the cause in the text, while a channel without a task is not found.
Result<client::DirectMQTopicEndpoint> directMQService::GetDirectMQTopicEndpoint(const Context& ctx,
                                                                                const std::string& channel,
                                                                                const std::string& database,
                                                                                const std::string& collection,
                                                                                uint64_t shardIndex) {
  log::Logger log = log_.With().Str("topic", channel).Logger();
  log.Debug().Msg("looking for task for channel");
  const std::vector<client::TaskInfo> tasks = taskAPI_->TasksByChannel(channel);
  if (tasks.empty()) {
    // Without a task, the shard's state, if there is one, is put in the 404 to tell the reader
    // why; otherwise the plain error is returned.
    auto status = masterAPI_->GetShardStateByChannel(database, collection, shardIndex, channel);
    if (status) return Failure(client::NewStatusError(404, fmt::format("shard's status {}", *status)));
    return Failure(client::NotFoundError);
  }
  if (tasks.size() > 1) {
    return Failure(WithMessagef(client::PreconditionFailedError, "Multiple tasks found for channel {}", channel));
  }
  const client::TaskInfo& task = tasks.front();
  log = log.With().Str("task", task.ID).Logger();
  log.Debug().Msg("checking task assignment");
  // Checked before Assignment.WorkerID is used below.
  if (!task.IsAssigned()) {
    return Failure(WithMessagef(client::PreconditionFailedError, "Task for channel {} is not assigned", channel));
  }
  auto worker = workerAPI_->WorkerClient(ctx, task.Assignment.WorkerID);
  if (!worker) {
    return Failure(
        WithMessagef(client::PreconditionFailedError, "Cannot create worker API: {}", worker.error().Text()));
  }
  // This token does not enter tokenList_: IsDirectMQTokenValid does not know it, and it is not
  // written to the agency here. It is meant for the worker, which receives it next.
  auto token = NewHexToken();
  if (!token) {
    return Failure(WithMessagef(client::PreconditionFailedError, "Cannot create token: {}", token.error().Text()));
  }
  log.Debug().Msg("passing token to worker");
  if (auto set = (*worker)->Worker().SetDirectMQTopicToken(ctx, channel, *token, tokenTTL_); !set) {
    return Failure(WithMessagef(client::PreconditionFailedError, "Cannot prepare worker: {}", set.error().Text()));
  }
  // The reader is sent to the masters, not to the worker, whose own endpoint appears only in the
  // log line below.
  client::Endpoint endpoints = masterAPI_->LocalMasterEndpoints(false);
  auto ca = masterAPI_->CACertificate();
  if (!ca) return Failure(ca.error());
  log.Debug().Str("worker-endpoint", (*worker)->Endpoint().empty() ? "" : (*worker)->Endpoint().front())
      .Msg("returning worker endpoint");
  // The TTL is the one the worker was given, so both sides count the same lifetime.
  return client::DirectMQTopicEndpoint{
      .Endpoint = std::move(endpoints), .CACertificate = *ca, .Token = std::move(*token), .TokenTTL = tokenTTL_};
}

}  // namespace vivodareze::services::syncmaster
