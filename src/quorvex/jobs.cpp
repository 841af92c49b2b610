/*
 * Implements the job service over a connection: cancelling, deleting and listing background jobs
 * and asking for their status. Cancel and Delete differ in method, path and stamp, so they share
 * Send(), which expects status 200 and returns the bool under "result". List and Status make their
 * own requests, one because its answer is a bare list, the other because the status code is itself
 * the answer.
 */
#include "quorvex/jobs.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

struct BoolResult {
  bool Result = false;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &BoolResult::Result)); }
};

class AsyncJobs : public AsyncJobService {
 public:
  explicit AsyncJobs(ConnectionPtr conn) : conn_(std::move(conn)) {}

  Result<bool> Cancel(const Context& ctx, std::string_view job_id) override {
    return Send(ctx, "PUT", JoinPath({"_api/job", url::PathEscape(job_id), "cancel"}), "");
  }

  // The type is compared by its text, so any value with the same text selects the same branch. The
  // options are read only for expired and single jobs and may be null when all jobs are deleted.
  Result<bool> Delete(const Context& ctx, const AsyncJobDeleteType& type, const AsyncJobDeleteOptions* options) override {
    if (type.value == DeleteAllJobs.value) return Send(ctx, "DELETE", "_api/job/all", "");
    if (type.value == DeleteExpiredJobs.value) {
      if (options == nullptr || options->Stamp.IsZero()) {
        return Failure(ApplyWithStack(NewInvalidArgumentError("stamp must be set when deleting expired jobs")));
      }
      // The stamp is sent in whole seconds since the epoch, rounded down: 12.9 becomes 12, and
      // -0.5 becomes -1, where a plain cast would give 0.
      auto secs = std::chrono::floor<std::chrono::seconds>(options->Stamp.ToTime().time_since_epoch()).count();
      return Send(ctx, "DELETE", "_api/job/expired", std::to_string(secs));
    }
    if (type.value == DeleteSingleJob.value) {
      if (options == nullptr || options->JobID.empty()) {
        return Failure(ApplyWithStack(NewInvalidArgumentError("jobID must be set when deleting a single job")));
      }
      return Send(ctx, "DELETE", JoinPath({"_api/job", url::PathEscape(options->JobID)}), "");
    }
    // An unknown type would address the job routes' root: refused unsent.
    return Failure(ApplyWithStack(NewInvalidArgumentError(fmt::format("unknown job delete type '{}'", type.value))));
  }

  Result<std::vector<std::string>> List(const Context& ctx, const AsyncJobStatusType& type,
                                        const AsyncJobListOptions* options) override {
    std::string raw;
    // The body is collected in raw, which must outlive the call, and is decoded below only after
    // the status check. Passing ctx instead of raw_ctx to Do() would leave raw empty.
    Context raw_ctx = WithRawResponse(ctx, &raw);
    auto req = conn_->NewRequest("GET", JoinPath({"_api/job", url::PathEscape(type.value)}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    // A count of 0 means no limit was given, just like null options, and the parameter is left
    // out.
    if (options != nullptr && options->Count != 0) (*req)->SetQuery("count", std::to_string(options->Count));
    auto resp = conn_->Do(raw_ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    std::vector<std::string> ids;
    if (auto r = conn_->Unmarshal(RawObject{raw}, TargetOf(&ids)); !r) return Failure(r.error());
    return ids;
  }

  Result<AsyncJobStatusType> Status(const Context& ctx, std::string_view job_id) override {
    auto req = conn_->NewRequest("GET", JoinPath({"_api/job", url::PathEscape(job_id)}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if ((*resp)->StatusCode() == 200) return JobDone;
    if ((*resp)->StatusCode() == 204) return JobPending;
    // 200 and 204 have already returned, so this turns any other status into an error; the
    // fallback text keeps the function from reading an error that is not there.
    auto r = (*resp)->CheckStatus({200, 204});
    return Failure(ApplyWithStack(r ? New("unexpected job status") : r.error()));
  }

 private:
  Result<bool> Send(const Context& ctx, std::string_view method, const std::string& path, const std::string& stamp) {
    auto req = conn_->NewRequest(method, path);
    if (!req) return Failure(ApplyWithStack(req.error()));
    // An empty stamp means no query parameter, which is what every caller except the deletion of
    // expired jobs passes.
    if (!stamp.empty()) (*req)->SetQuery("stamp", stamp);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    BoolResult answer;
    if (auto r = (*resp)->ParseBody("", TargetOf(&answer)); !r) return Failure(ApplyWithStack(r.error()));
    return answer.Result;
  }

  ConnectionPtr conn_;
};

}  // namespace

std::shared_ptr<AsyncJobService> NewAsyncJobService(ConnectionPtr conn) {
  return std::make_shared<AsyncJobs>(std::move(conn));
}

}  // namespace vivodareze::quorvex
