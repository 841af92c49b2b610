// The database and asynchronous-job families of the client.
#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/database.h"
#include "quorvex/v2/sorveldb/reply.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {

using connection::NewUrl;
using internal::Decode;

namespace {

// The names share their object with the envelope's error members, hence the inlined envelope; one
// decode fills both.
struct NamesReply {
  shared::ResponseStruct Envelope;
  std::vector<std::string> Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &NamesReply::Envelope, record::kInline),
                         record::MakeField("result", &NamesReply::Result));
  }
};

struct CreateDatabaseBody {
  std::string Name;
  std::optional<CreateDatabaseOptions> Options;
};

// The default matters: a reply without "result" reads as false.
struct BoolResultReply {
  bool Result = false;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &BoolResultReply::Result)); }
};

}  // namespace

// Asks the server for the database before making the handle, so success means it existed and was
// reachable at that moment. The name is escaped because it becomes one segment of the path.
Result<std::shared_ptr<Database>> Client::Database(const Context& ctx, const std::string& name) {
  shared::Response reply;
  auto resp = connection::CallGet(ctx, *connection_, NewUrl({"_db", url::PathName(name), "_api", "database", "current"}),
                                  connection::Into(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  // shared_from_this needs a client that is already owned by a shared_ptr, as NewClient makes it;
  // on another client it throws std::bad_weak_ptr. The handle then keeps the client alive.
  return std::make_shared<sorveldb::Database>(shared_from_this(), name);
}

// Does the same request as Database and drops the handle.
Result<bool> Client::DatabaseExists(const Context& ctx, const std::string& name) {
  auto db = Database(ctx, name);
  if (db) return true;
  // Just a 404 means "not there". Other failures, such as a refused login or a lost connection,
  // stay errors, so false is never a guess.
  if (shared::IsSorvelErrorWithCode(db.error(), 404)) return false;
  return Failure(db.error());
}

namespace {

// Shared by the two listings, which differ in their path alone. It takes the client as a
// shared_ptr because the handles it makes hold on to it.
Result<std::vector<std::shared_ptr<Database>>> ListDatabases(const std::shared_ptr<Client>& client, const Context& ctx,
                                                             const std::string& path) {
  NamesReply reply;
  auto resp = connection::CallGet(ctx, *client->Connection(), path, Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  std::vector<std::shared_ptr<Database>> out;
  // The handles keep the server's order and are made from the names alone, with no request per
  // database; an empty list gives an empty vector, not an error.
  for (const auto& name : reply.Result) out.push_back(std::make_shared<Database>(client, name));
  return out;
}

}  // namespace

// Addressed through the _system database.
Result<std::vector<std::shared_ptr<Database>>> Client::Databases(const Context& ctx) {
  return ListDatabases(shared_from_this(), ctx, NewUrl({"_db", "_system", "_api", "database"}));
}

Result<std::vector<std::shared_ptr<Database>>> Client::AccessibleDatabases(const Context& ctx) {
  // The extra "user" segment asks for the databases the current user can access, instead of the
  // full list.
  return ListDatabases(shared_from_this(), ctx, NewUrl({"_db", "_system", "_api", "database", "user"}));
}

Result<std::shared_ptr<Database>> Client::CreateDatabase(const Context& ctx, const std::string& name,
                                                         const CreateDatabaseOptions* options) {
  // "name", then the options' members at the same level.
  auto body = connection::BodyValue::Encoded([name, opts = options ? std::optional(*options) : std::nullopt]()
                                                 -> Result<std::string> {
    // The closure works on its own copies of the name and options, so it does not matter when the
    // body is encoded or what the caller does with them by then.
    json::Writer w;
    w.BeginObject();
    w.Key("name");
    w.String(name);
    // The object is deliberately not ended: the text taken is {"name":"shop" without a closing
    // brace, which the branches below supply.
    std::string out = w.Take();
    if (!opts) return out + "}";
    // Worked through for "shop" with default options: the members are {"options":{}}, dropping the
    // first brace leaves "options":{}}, and the result is {"name":"shop","options":{}}. The comma
    // relies on at least one member following it, which holds because "options" is written without
    // kOmitEmpty.
    auto members = json::Write(*opts);
    if (!members) return Failure(members.error());
    // Splice the options' object members in after "name".
    return out + "," + members->substr(1);
  });
  shared::Response reply;
  auto resp = connection::CallPost(ctx, *connection_, NewUrl({"_db", "_system", "_api", "database"}),
                                   connection::Into(reply), std::move(body));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 201) return Failure(shared::MakeSorvelError(reply.Envelope.AsSorvelError()));
  // The handle is made from the requested name without asking the server again.
  return std::make_shared<sorveldb::Database>(shared_from_this(), name);
}

Result<std::vector<std::string>> Client::AsyncJobList(const Context& ctx, std::string_view status,
                                                      const AsyncJobListOptions* opts) {
  std::vector<std::string> ids;
  connection::Modifiers mods;
  // A Count of 0 means no limit was chosen and is not sent, the same as passing no options.
  if (opts && opts->Count != 0) mods.push_back(connection::WithQuery("count", std::to_string(opts->Count)));
  // The status becomes the last path segment, and the reply is a bare array of ids. With no
  // envelope decoded, a refusal is reported by its status alone.
  auto resp = connection::CallGet(ctx, *connection_, NewUrl({"_api", "job", std::string(status)}), Decode(ids), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  return ids;
}

Result<std::string> Client::AsyncJobStatus(const Context& ctx, const std::string& job_id) {
  // The empty target asks for no decoding, because the status carries the whole answer.
  auto resp = connection::CallGet(ctx, *connection_, NewUrl({"_api", "job", job_id}), connection::Target{});
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return std::string(AsyncJobStatusDone);
  // 204 means the job exists but has not finished; it is a normal result, not a failure.
  if (resp->Code() == 204) return std::string(AsyncJobStatusPending);
  return Failure(shared::StatusOnlyError(resp->Code()));
}

Result<bool> Client::AsyncJobCancel(const Context& ctx, const std::string& job_id) {
  BoolResultReply reply;
  // The request carries no body; the job and the action are both in the path.
  auto resp = connection::CallPut(ctx, *connection_, NewUrl({"_api", "job", job_id, "cancel"}), Decode(reply),
                                  std::nullopt);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  // The server's own verdict: false arrives without an error, so callers must look at the value
  // too.
  return reply.Result;
}

// The type picks the path and which option is required. Arguments are checked before anything is
// sent, so a refused one deletes nothing.
Result<bool> Client::AsyncJobDelete(const Context& ctx, std::string_view type, const AsyncJobDeleteOptions* opts) {
  std::string path;
  connection::Modifiers mods;
  if (type == AsyncJobDeleteAll) {
    path = NewUrl({"_api", "job", "all"});
  } else if (type == AsyncJobDeleteSingle) {
    // An empty id would leave the path without the segment that names the job.
    if (!opts || opts->JobID.empty()) {
      return Failure(shared::MakeInvalidArgument("jobID must be set when deleting a single job"));
    }
    path = NewUrl({"_api", "job", opts->JobID});
  } else if (type == AsyncJobDeleteExpired) {
    if (!opts || !opts->Stamp) return Failure(shared::MakeInvalidArgument("stamp must be set when deleting expired jobs"));
    // Rounds down to whole seconds, also before the epoch: 1.9 s gives 1 and -0.5 s gives -1,
    // where duration_cast would give 0.
    auto secs = std::chrono::floor<std::chrono::seconds>(opts->Stamp->time_since_epoch()).count();
    path = NewUrl({"_api", "job", "expired"});
    mods.push_back(connection::WithQuery("stamp", std::to_string(secs)));
  } else {
    // An unknown type would address the endpoint's own path; refuse it.
    return Failure(shared::MakeInvalidArgument("unknown job delete type " + std::string(type)));
  }
  // One send and one check serve the three types, as their replies have the same shape.
  BoolResultReply reply;
  auto resp = connection::CallDelete(ctx, *connection_, path, Decode(reply), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  return reply.Result;
}

}  // namespace vivodareze::quorvex::v2::sorveldb
