// `check sync`: whether the data of this (target) data center is the same as
// the source's, by the checksums the local masters collect.
#include <fmt/format.h>

#include <atomic>

#include "client/client_master_api.h"
#include "client/status_error.h"
#include "client/synccheck/checker.h"
#include "cmd/vivodareze/barrier.h"
#include "cmd/vivodareze/check.h"
#include "cmd/vivodareze/get_filter.h"
#include "cmd/vivodareze/master_connection.h"
#include "cmd/vivodareze/operator.h"
#include "pkg/cmd/cli/util.h"
#include "pkg/spinner/run.h"

namespace vivodareze::cmd::vivodareze {

namespace {

using client::synccheck::FlagNotInSync;

// The inventories and the status each get this long.
constexpr Duration kFetchTimeout = seconds(120);

struct checkSyncOptions {
  masterConnectionOptions getCheckOptions;
  filterShardOptions getFilterOptions;
  bool getVerbose = false;
  bool createBarrier = false;
  // The share of one endpoint for one request; checkSync multiplies it by the number of endpoints.
  Duration timeout = minutes(6);
};

// The filter flags as the engine asks them.
class optionsFilter final : public client::synccheck::ShardFilter {
 public:
  explicit optionsFilter(const filterShardOptions& o) : o_(o) {}
  bool IncludeCollection(std::string_view name) const override { return o_.IncludeCollection(name); }
  bool IncludeDatabase(std::string_view name) const override { return o_.IncludeDatabase(name); }
  bool IncludeShardIndex(int64_t index) const override { return o_.IncludeShardIndex(index); }

 private:
  // A copy, so the filter held by the checker does not depend on the lifetime of the options.
  filterShardOptions o_;
};

// The engine's progress, shared with the display.
struct checkProgress {
  // Atomic because the display may read them while the check is writing. The four are stored one
  // by one, so a displayed line can mix older and newer counts.
  std::atomic<int> progressShards{0}, totalShards{0}, progressViews{0}, totalViews{0};
};

struct fetched {
  client::DataCentersResponse dataCenters;
  client::SyncInfo info;
};

// The callback fills the result by reference while the spinner runs. The first failure ends the
// fetch, and then only the error is returned, never a half-filled result.
Result<fetched> fetchInventories(const Context& signal_ctx, client::API& c, const Operator& op) {
  fetched out;
  auto r = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        CancelScope bounded(WithTimeout(signal_ctx, kFetchTimeout));
        // Comes first because it brings the client's endpoint list up to date; checkSync later
        // derives the request time from the length of that list.
        if (auto s = c.SynchronizeMasterEndpoints(bounded.ctx()); !s) return Failure(WithStack(s.error()));
        auto dcs = c.Master().GetDataCentersInfo(signal_ctx);
        if (!dcs) return Failure(WithStack(dcs.error()));
        out.dataCenters = std::move(*dcs);
        auto info = c.Master().Status(bounded.ctx(), client::GetSyncStatusDetailsFull);
        if (!info) return Failure(WithStack(info.error()));
        out.info = std::move(*info);
        return Ok();
      },
      [] { return std::string("Fetching data centers inventories"); }, op.console());
  if (!r) return Failure(r.error());
  return out;
}

// The check itself, once the barrier (if any) is in place.
Result<void> checkSync(const Context& signal_ctx, const std::shared_ptr<client::API>& c, const checkSyncOptions& o,
                       const Operator& op) {
  auto data = fetchInventories(signal_ctx, *c, op);
  if (!data) {
    // Code 408 only selects the wording of the log line. The same error is returned either way.
    op.log().Error().Err(data.error()).Msg(client::IsStatusErrorWithCode(data.error(), 408)
                                               ? "fetching data centers information or sync status take to long."
                                               : "failed to get data centers information or sync status.");
    return Failure(data.error());
  }
  // An interrupt can arrive although the fetch succeeded. It ends the command here, before a
  // message about the status could hide it.
  if (signal_ctx.IsDone()) return Failure(signal_ctx.Err());
  // Outgoing synchronizations on a master whose incoming one is not active suggest that the source
  // was addressed, hence the separate hint. The text is printed and also becomes the returned
  // error.
  if (!data->info.Status.IsActive()) {
    std::string message = !data->info.Outgoing.empty()
                              ? "This command is available only on the target data center. Use the target master IP "
                                "instead of the source master IP"
                              : "Synchronization must be turned on.";
    op.Println(message);
    return Failure(New(message));
  }

  // The client shares a request's time among the endpoints it tries in turn,
  // so that each endpoint gets about --timeout.
  const Duration per_request = o.timeout * static_cast<int64_t>(c->Endpoint().size());
  // With --timeout 1m and three endpoints per_request is three minutes.
  client::synccheck::SynchronizationChecker checker = client::synccheck::NewSynchronizationChecker(c, per_request);
  checker.SetShardFilter(std::make_shared<optionsFilter>(o.getFilterOptions));
  // Durations in the tables are measured on the operator's clock, which lets a test hold them at
  // 0s.
  checker.SetClock(op.clock());
  checkProgress progress;
  // Captures a local by reference, which holds because the check runs and ends within this
  // function.
  checker.SetProgressCallback([&progress](int shards, int total_shards, int views, int total_views) {
    progress.progressShards = shards;
    progress.totalShards = total_shards;
    progress.progressViews = views;
    progress.totalViews = total_views;
  });
  client::synccheck::DCSyncStatus status;
  auto checked = spinner::RunWithSpinner(
      [&]() -> Result<void> {
        auto s = checker.CheckSync(signal_ctx, data->dataCenters, data->info.Shards);
        if (!s) return Failure(s.error());
        status = std::move(*s);
        return Ok();
      },
      [&progress] {
        return fmt::format("Collecting checkums for shards {}/{}, views {}/{}", progress.progressShards.load(),
                           progress.totalShards.load(), progress.progressViews.load(), progress.totalViews.load());
      },
      op.console());
  // Only a check that could not be carried out or was interrupted ends here, without tables.
  // Differences are no failure at this point; they are recorded in status.
  if (!checked) return Failure(checked.error());

  // Printed before the outcome is evaluated, so the tables are shown even when AllInSync returns
  // an error.
  op.Print(printSynchronizationStatus(status, o.getVerbose));
  // Zero means no difference. Other values become the exit status: 1 when only shards differ, 5
  // when shards and views do.
  auto bits = status.AllInSync();
  if (!bits) return Failure(bits.error());
  if (*bits == 0) {
    op.Println(o.getFilterOptions.IsSet() ? "The data is the same for the applied filter."
                                          : "The whole data is the same.");
    return Ok();
  }
  return Failure(cli::NewErrorExitStatus(*bits, client::synccheck::GetMessage(*bits)));
}

Result<void> cmdCheckSyncRun(const Operator& op, const checkSyncOptions& o) {
  std::shared_ptr<client::API> c = o.getCheckOptions.mustCreateMasterClient(op.log());
  SignalScope signals;
  if (!o.createBarrier) return checkSync(signals.ctx(), c, o, op);

  InSyncOutcome barrier = CheckIfInSync(signals.ctx(), *c, op);
  if (barrier.err) {
    // Also called when the barrier's own steps failed, so that nothing set up before the failure
    // is left behind.
    barrier.cancel();
    return Failure(WithMessage(barrier.err, "failed to check in-sync status"));
  }
  // Removed once everything is printed, on every way out.
  Result<void> result = checkSync(signals.ctx(), c, o, op);
  barrier.cancel();
  return result;
}

}  // namespace

void AddCheckSyncCommand(cli::Command& check, const std::shared_ptr<const Operator>& op) {
  const char* text = "Checking consistency of synchronization data.";
  // Shared because the flags write into its fields through plain pointers, long after this
  // function has returned; the run callback keeps it alive.
  auto o = std::make_shared<checkSyncOptions>();
  cli::Command& sync = check.AddCommand("sync", text, text);
  sync.SetRun([op, o](cli::Command&, const std::vector<std::string>&) { return cmdCheckSyncRun(*op, *o); });
  o->getCheckOptions.ConfigureFlags(sync.Flags());
  o->getFilterOptions.ConfigureFlags(sync.Flags());
  cli::FlagSet& persistent = sync.PersistentFlags();
  persistent.Bool("verbose", &o->getVerbose, false, "Provide more verbose output").SetShorthand("v");
  persistent.Bool("barrier", &o->createBarrier, false, "Create a barrier before checking checksums");
  persistent.Duration("timeout", &o->timeout, minutes(6), "How long should it wait for the result");
}

}  // namespace vivodareze::cmd::vivodareze
