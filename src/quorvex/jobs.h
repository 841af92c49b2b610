// Jobs the server runs in the background (requests sent with
// "x-sorvel-async-id" or as asynchronous calls).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/record/fields.h"
#include "platform/record/timestamp.h"
#include "quorvex/connection.h"

namespace vivodareze::quorvex {

// "done" or "pending".
struct AsyncJobStatusType : record::TextType {
  using TextType::TextType;
};
inline const AsyncJobStatusType JobDone("done");
inline const AsyncJobStatusType JobPending("pending");

// "all", "expired" or "single".
struct AsyncJobDeleteType : record::TextType {
  using TextType::TextType;
};
inline const AsyncJobDeleteType DeleteAllJobs("all");
inline const AsyncJobDeleteType DeleteExpiredJobs("expired");
inline const AsyncJobDeleteType DeleteSingleJob("single");

struct AsyncJobListOptions {
  int Count = 0;
};

struct AsyncJobDeleteOptions {
  std::string JobID;
  record::Timestamp Stamp;
};

class AsyncJobService {
 public:
  virtual ~AsyncJobService() = default;
  virtual Result<bool> Cancel(const Context& ctx, std::string_view job_id) = 0;
  // Refuses an unknown type, "single" without a job ID and "expired"
  // without a stamp before anything is sent.
  virtual Result<bool> Delete(const Context& ctx, const AsyncJobDeleteType& type,
                              const AsyncJobDeleteOptions* options) = 0;
  virtual Result<std::vector<std::string>> List(const Context& ctx, const AsyncJobStatusType& type,
                                                const AsyncJobListOptions* options) = 0;
  virtual Result<AsyncJobStatusType> Status(const Context& ctx, std::string_view job_id) = 0;
};

std::shared_ptr<AsyncJobService> NewAsyncJobService(ConnectionPtr conn);

}  // namespace vivodareze::quorvex
