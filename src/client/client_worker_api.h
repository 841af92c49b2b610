// The operations a master invokes on one sync worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/internal_records.h"
#include "client/sync_records.h"
#include "platform/httpclient/byte_budget.h"
#include "platform/runtime/context.h"
#include "platform/runtime/error.h"

namespace vivodareze::client {

// A 200 answer's body as the worker wrote it, and its share of the byte
// budget it was read under (none without one): whoever keeps the bytes
// keeps `hold` with them.
struct PassedBody {
  std::string body;
  std::shared_ptr<const void> hold;
};

class WorkerAPI {
 public:
  virtual ~WorkerAPI() = default;

  virtual Result<void> CommitDirectMQMessage(const Context& ctx, const std::string& channelName, int64_t offset) = 0;
  // Hands the worker a changed cluster JWT secret (sent only in the body).
  virtual Result<void> Configure(const Context& ctx, const std::string& jwtSecret) = 0;
  virtual Result<std::vector<DirectMQMessage>> GetDirectMQMessages(const Context& ctx,
                                                                   const std::string& channelName) = 0;
  // The same fetch, its answer handed to done once, later, so that no thread
  // waits through the worker's long poll. done runs on a thread of the
  // process's shared executor (or on the calling thread when the fetch ends
  // before it is sent); it must not wait. This default waits for
  // GetDirectMQMessages on the calling thread.
  virtual void HoldDirectMQMessages(const Context& ctx, const std::string& channelName,
                                    std::function<void(Result<std::vector<DirectMQMessage>>)> done) {
    done(GetDirectMQMessages(ctx, channelName));
  }
  // The same fetch, its answer handed on as the worker wrote it: done gets
  // the body of a 200 answer, unread and not copied, for a master that
  // passes the answer on unchanged (its reader judges it), or the error the
  // fetch would answer. As HoldDirectMQMessages, done must not wait. With
  // a budget, the body is read only once it has its share (byte_budget.h).
  virtual void HoldDirectMQAnswer(const Context& ctx, const std::string& channelName,
                                  const std::shared_ptr<httpclient::ByteBudget>& budget,
                                  std::function<void(Result<PassedBody>)> done) = 0;
  virtual Result<void> SetDirectMQTopicToken(const Context& ctx, const std::string& channelName,
                                             const std::string& token, Duration tokenTTL) = 0;
  virtual Result<void> StartTask(const Context& ctx, const StartTaskRequest& data) = 0;
  virtual Result<void> StopTask(const Context& ctx, const std::string& taskID) = 0;
};

}  // namespace vivodareze::client
