// The `get` commands: read-only views of the local masters' state (status,
// version, masters, workers, tasks) printed as tables on the console.
//
// Each command makes its master client, fetches everything in one operation
// retried for 30 s under the progress display, and only then prints; a fetch
// that keeps failing is one fatal line on the command line's logger.

#include <functional>
#include <string>

#include "client/client_master_api.h"
#include "cmd/vivodareze/get_filter.h"
#include "cmd/vivodareze/get_lists.h"
#include "cmd/vivodareze/get_status.h"
#include "cmd/vivodareze/master_connection.h"
#include "cmd/vivodareze/operator.h"
#include "pkg/spinner/run.h"

namespace vivodareze::cmd::vivodareze {

namespace {

// How long a fetch is retried.
constexpr Duration kFetchTimeout = seconds(30);

// The option values of the get commands, bound to their flags.
struct GetOptions {
  explicit GetOptions(std::shared_ptr<const Operator> op) : op(std::move(op)) {}

  std::shared_ptr<const Operator> op;
  bool verbose = false;
  struct {
    masterConnectionOptions conn;
    filterStatusOptions filter;
    bool incoming = false;
    bool outgoing = false;
  } status;
  masterConnectionOptions version, masters, workers;
  struct {
    masterConnectionOptions conn;
    filterTaskOptions filter;
  } tasks;

  Time Now() const { return op->Now(); }
  void Print(const std::string& text) const { op->Print(text); }
  const log::Logger& log() const { return op->log(); }

  // Runs one fetch attempt after another under the progress display; a fetch
  // that still fails is the fatal line.
  void MustFetch(const std::function<Result<void>(const Context&)>& fetch, const std::string& progress,
                 const std::string& fatal) const {
    auto r = spinner::RetryWithSpinner([&] { return fetch(op->Background()); }, kFetchTimeout,
                                       [&] { return progress; }, op->console());
    if (!r) log().Fatal().Err(r.error()).Msg(fatal);
  }
};

// Stores a call's value in target.
template <class T>
Result<void> Into(T& target, Result<T> r) {
  if (!r) return Failure(r.error());
  target = std::move(*r);
  return Ok();
}

// The error of a failed call, with the call named in front of it.
template <class T>
Result<T> Named(Result<T> r, const char* call) {
  if (!r) return Failure(WithMessage(r.error(), std::string(call) + " failed"));
  return r;
}

Result<void> cmdGetStatusRun(const GetOptions& o) {
  auto c = o.status.conn.mustCreateMasterClient(o.log());
  StatusData data;
  o.MustFetch(
      [&](const Context& ctx) -> Result<void> {
        VZ_TRY(Named(c->SynchronizeMasterEndpoints(ctx), "SynchronizeMasterEndpoints"));
        VZ_TRY(Into(data.timeout, Named(c->Master().GetMessageTimeout(ctx), "GetMessageTimeout")));
        VZ_TRY(Into(data.info, Named(c->Master().Status(ctx, client::GetSyncStatusDetailsFull), "Status")));
        VZ_TRY(Into(data.datacenters, Named(c->Master().GetDataCentersInfo(ctx), "GetDataCentersInfo")));
        return Ok();
      },
      "Fetching status", "Status request failed");
  StatusView view{o.verbose, o.status.incoming, o.status.outgoing, o.status.filter};
  o.Print(FormatStatus(data, view, o.Now()));
  return Ok();
}

Result<void> cmdGetVersionRun(const GetOptions& o) {
  auto c = o.version.mustCreateMasterClient(o.log());
  client::VersionInfo version;
  client::Role role;
  o.MustFetch(
      [&](const Context& ctx) -> Result<void> {
        VZ_TRY(c->SynchronizeMasterEndpoints(ctx));
        VZ_TRY(Into(version, c->Version(ctx)));
        VZ_TRY(Into(role, c->Role(ctx)));
        return Ok();
      },
      "Fetching info", "Version, Role request failed");
  o.Print(FormatVersion(version, role));
  return Ok();
}

Result<void> cmdGetMastersRun(const GetOptions& o) {
  auto c = o.masters.mustCreateMasterClient(o.log());
  std::vector<client::MasterInfo> masters;
  o.MustFetch(
      [&](const Context& ctx) -> Result<void> {
        VZ_TRY(c->SynchronizeMasterEndpoints(ctx));
        VZ_TRY(Into(masters, c->Master().Masters(ctx)));
        return Ok();
      },
      "Fetching masters", "Fetching master info request failed");
  o.Print(FormatMasters(masters));
  return Ok();
}

Result<void> cmdGetWorkersRun(const GetOptions& o) {
  auto c = o.workers.mustCreateMasterClient(o.log());
  std::vector<client::WorkerRegistration> workers;
  o.MustFetch(
      [&](const Context& ctx) -> Result<void> {
        VZ_TRY(c->SynchronizeMasterEndpoints(ctx));
        VZ_TRY(Into(workers, c->Master().RegisteredWorkers(ctx)));
        return Ok();
      },
      "Fetching workers", "RegisteredWorkers request failed");
  o.Print(FormatWorkers(workers, o.Now()));
  return Ok();
}

Result<void> cmdGetTasksRun(const GetOptions& o) {
  auto c = o.tasks.conn.mustCreateMasterClient(o.log());
  std::vector<client::WorkerRegistration> workers;
  std::vector<client::TaskInfo> tasks;
  o.MustFetch(
      [&](const Context& ctx) -> Result<void> {
        VZ_TRY(c->SynchronizeMasterEndpoints(ctx));
        VZ_TRY(Into(workers, c->Master().RegisteredWorkers(ctx)));
        VZ_TRY(Into(tasks, c->Master().Tasks(ctx)));
        return Ok();
      },
      "Fetching tasks", "Fetching tasks & workers request failed");
  o.Print(FormatTasks(tasks, workers, o.tasks.filter, o.verbose, o.Now()));
  return Ok();
}

// A command whose run is `run` over the shared options; positional
// arguments are ignored.
cmd::cli::Command& AddGet(cmd::cli::Command& get, const std::shared_ptr<GetOptions>& o, const char* use, const char* short_text,
                     Result<void> (*run)(const GetOptions&)) {
  cmd::cli::Command& cmd = get.AddCommand(use, short_text);
  cmd.SetRun([o, run](cmd::cli::Command&, const std::vector<std::string>&) { return run(*o); });
  return cmd;
}

}  // namespace

void AddGetCommand(cmd::cli::Command& root, const std::shared_ptr<const Operator>& op) {
  auto o = std::make_shared<GetOptions>(op);
  cmd::cli::Command* get = &root.AddCommand("get", "");
  get->PersistentFlags().Bool("verbose", &o->verbose, false, "Provide more verbose output").SetShorthand("v");

  cmd::cli::Command& status = AddGet(*get, o, "status", "Show synchronization status", cmdGetStatusRun);
  o->status.conn.ConfigureFlags(status.Flags());
  o->status.filter.ConfigureFlags(status.Flags());
  status.Flags().Bool("incoming", &o->status.incoming, false, "Show only incoming status");
  status.Flags().Bool("outgoing", &o->status.outgoing, false, "Show only outgoing status");

  o->version.ConfigureFlags(AddGet(*get, o, "version", "Show Sync Master version", cmdGetVersionRun).Flags());
  o->masters.ConfigureFlags(AddGet(*get, o, "masters", "Show active Sync Masters", cmdGetMastersRun).Flags());
  o->workers.ConfigureFlags(AddGet(*get, o, "workers", "Show registered Sync Workers", cmdGetWorkersRun).Flags());

  cmd::cli::Command& tasks = AddGet(*get, o, "tasks", "Show tasks created by Sync Master", cmdGetTasksRun);
  o->tasks.conn.ConfigureFlags(tasks.Flags());
  o->tasks.filter.ConfigureFlags(tasks.Flags());
}

}  // namespace vivodareze::cmd::vivodareze
