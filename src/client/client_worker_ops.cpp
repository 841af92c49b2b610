// The worker operations of the REST client. The direct-queue pair
// (CommitDirectMQMessage, GetDirectMQMessages) is the same request on a master
// and on a worker and lives with the master operations.
#include <string>

#include "client/client_ops_util.h"
#include "client/client_rest_internal.h"
#include "platform/json/binding.h"

namespace vivodareze::client {

using internal::Arg;

Result<void> VivodaRezeClient::Configure(const Context& ctx, const std::string& jwtSecret) {
  ConfigurationRequest req;
  req.JWTSecret = jwtSecret;  // travels only in the body
  VZ_CLIENT_BODY(body, req);
  return Call(ctx, "PUT", "/_api/worker/configure", nullptr, &body, nullptr);
}

Result<void> VivodaRezeClient::SetDirectMQTopicToken(const Context& ctx, const std::string& channelName,
                                                     const std::string& token, Duration tokenTTL) {
  VZ_CLIENT_PATH(path, {"/_api/mq/direct/channel", Arg{channelName, "channel name"}, "token"});
  SetDirectMQTopicTokenRequest req;
  req.Token = token;
  req.TokenTTL = tokenTTL;
  VZ_CLIENT_BODY(body, req);
  return Call(ctx, "POST", path, nullptr, &body, nullptr);
}

Result<void> VivodaRezeClient::StartTask(const Context& ctx, const StartTaskRequest& data) {
  VZ_CLIENT_BODY(body, data);
  return Call(ctx, "POST", "/_api/task", nullptr, &body, nullptr);
}

Result<void> VivodaRezeClient::StopTask(const Context& ctx, const std::string& taskID) {
  VZ_CLIENT_PATH(path, {"/_api/task", Arg{taskID, "task ID"}});
  return Call(ctx, "DELETE", path, nullptr, nullptr, nullptr);
}

}  // namespace vivodareze::client
