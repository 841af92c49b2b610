/*
 * Asks a server about itself and changes its settings: version, role, id, cluster health, mode and
 * log levels. Each method builds its path, sends the request on the client's connection and
 * decodes into a local reply, so no result is kept between calls. The payload counts only after
 * the transport and the status have both been checked. ServerRole is the one that may need a
 * second request, because a resilient single server does not tell from its role whether it leads.
 */
#include "quorvex/v2/sorveldb/client.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {

VZ_JSON_DEFINE(ServerHealth)
VZ_JSON_DEFINE(ClusterHealth)

using connection::CallGet;
using connection::CallPut;
using connection::NewUrl;
using internal::Decode;
using internal::Reply;

namespace {

// Mode is looked at for the role "SINGLE" alone.
struct RoleReply {
  std::string Role;
  std::string Mode;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("role", &RoleReply::Role), record::MakeField("mode", &RoleReply::Mode));
  }
};

struct IDReply {
  std::string ID;
  static constexpr auto Fields() { return record::Table(record::MakeField("id", &IDReply::ID)); }
};

// Used both as the reply of ServerMode and as the request body of SetServerMode, so the two share
// one wire name.
struct ModeBody {
  sorveldb::shared::ServerMode Mode;
  static constexpr auto Fields() { return record::Table(record::MakeField("mode", &ModeBody::Mode)); }
};

// The option is copied into the closure, so the modifier does not depend on `opts` outliving this
// call.
connection::RequestModifier DetailsQuery(const GetVersionOptions* opts) {
  return [details = opts ? opts->Details : std::nullopt](connection::Request& r) -> Result<void> {
    // An unset option adds no query at all, while a set false is sent as details=false.
    if (details) r.AddQuery("details", *details ? "true" : "false");
    return Ok();
  };
}

// A null pointer and an empty id mean the same: no serverId is sent. The id is copied, so the
// pointer need not stay valid.
connection::RequestModifier ServerIDQuery(const std::string* server_id) {
  return [id = server_id ? *server_id : std::string()](connection::Request& r) -> Result<void> {
    if (!id.empty()) r.AddQuery("serverId", id);
    return Ok();
  };
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<connection::Connection> conn) {
  return std::make_shared<Client>(std::move(conn));
}

Result<shared::VersionInfo> Client::Version(const Context& ctx) { return VersionWithOptions(ctx, nullptr); }

Result<shared::VersionInfo> Client::VersionWithOptions(const Context& ctx, const GetVersionOptions* opts) {
  std::string url = NewUrl({"_api", "version"});
  Reply<shared::VersionInfo> reply;
  auto resp = CallGet(ctx, *connection_, url, Decode(reply), {DetailsQuery(opts)});
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return reply.Payload;
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

ValueWithError<sorveldb::ServerRole> Client::ServerRole(const Context& ctx) {
  Reply<RoleReply> reply;
  auto resp = CallGet(ctx, *connection_, NewUrl({"_admin", "server", "role"}), Decode(reply));
  // This method returns a role beside the error, so the failing paths must name one; Undefined is
  // used for them.
  if (!resp) return {ServerRoleUndefined, WithStack(resp.error())};
  if (resp->Code() != 200) return {ServerRoleUndefined, internal::StatusError(reply.Envelope, resp->Code())};
  const std::string& role = reply.Payload.Role;
  if (role == "AGENT") return {ServerRoleAgent, {}};
  if (role == "PRIMARY") return {ServerRoleDBServer, {}};
  if (role == "COORDINATOR") return {ServerRoleCoordinator, {}};
  // A role name not known here is no failure: the answer is Undefined with an empty error, so a
  // caller must look at the role as well as the error.
  if (role != "SINGLE") return {ServerRoleUndefined, {}};
  // A mode other than "resilient" settles the role without the second request.
  if (reply.Payload.Mode != "resilient") return {ServerRoleSingle, {}};
  // A resilient single server: the leader answers the echo, a follower
  // refuses it with 503 and "no leader".
  shared::Response echo;
  auto echo_resp = connection::CallGet(ctx, *connection_, NewUrl({"_admin", "echo"}), connection::Into(echo),
                                       {connection::WithBody(connection::BodyValue::RawJSON("\"echo\""))});
  Error err;
  // A failed call and a refusing status are folded into one error, so the leader test below has a
  // single value to inspect.
  if (!echo_resp) {
    err = WithStack(echo_resp.error());
  } else if (echo_resp->Code() != 200) {
    err = internal::StatusError(echo.Envelope, echo_resp->Code());
  }
  if (!err) return {ServerRoleSingleActive, {}};
  // This refusal is the answer that was looked for and so is not reported as an error; a different
  // failure leaves the role unknown and is passed on.
  if (shared::IsNoLeader(err)) return {ServerRoleSinglePassive, {}};
  return {ServerRoleUndefined, WithStack(err)};
}

Result<std::string> Client::ServerID(const Context& ctx) {
  Reply<IDReply> reply;
  auto resp = CallGet(ctx, *connection_, NewUrl({"_admin", "server", "id"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return reply.Payload.ID;
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

Result<ClusterHealth> Client::Health(const Context& ctx) {
  Reply<ClusterHealth> reply;
  auto resp = CallGet(ctx, *connection_, NewUrl({"_admin", "cluster", "health"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return reply.Payload;
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

Result<sorveldb::shared::ServerMode> Client::ServerMode(const Context& ctx) {
  // The payload is the same one-member object that SetServerMode sends, unwrapped before it is
  // returned.
  Reply<ModeBody> reply;
  auto resp = CallGet(ctx, *connection_, NewUrl({"_admin", "server", "mode"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return reply.Payload.Mode;
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

Result<void> Client::SetServerMode(const Context& ctx, const sorveldb::shared::ServerMode& mode) {
  shared::Response reply;
  // Just the envelope is decoded, as success has nothing to return and a refusal needs its error
  // members.
  auto resp = CallPut(ctx, *connection_, NewUrl({"_admin", "server", "mode"}), connection::Into(reply),
                      internal::Encode(ModeBody{mode}));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return Ok();
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

Result<LogLevels> Client::GetLogLevels(const Context& ctx, const LogLevelsGetOptions* opts) {
  // The reply is the map itself, so an unexpected status carries the status
  // alone.
  LogLevels levels;
  // Decoded straight into the map, without the Reply wrapper used elsewhere: there is no separate
  // envelope to read error members from.
  auto resp = CallGet(ctx, *connection_, NewUrl({"_admin", "log", "level"}), Decode(levels),
                      {ServerIDQuery(opts ? &opts->ServerID : nullptr)});
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return levels;
  // The null stands for the absent envelope, which leaves the status as the source of the error's
  // code.
  return Failure(shared::MakeSorvelError(shared::AsSorvelErrorWithCode(nullptr, resp->Code())));
}

Result<void> Client::SetLogLevels(const Context& ctx, const LogLevels& levels, const LogLevelsSetOptions* opts) {
  shared::Response reply;
  // The levels are sent as the bare map, the same shape GetLogLevels receives, so a map read there
  // can be edited and sent back.
  auto resp = CallPut(ctx, *connection_, NewUrl({"_admin", "log", "level"}), connection::Into(reply),
                      internal::Encode(levels), {ServerIDQuery(opts ? &opts->ServerID : nullptr)});
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return Ok();
  return Failure(internal::StatusError(reply.Envelope, resp->Code()));
}

std::string VersionString(const shared::VersionInfo& info) {
  std::string text = fmt::format("{}, version {}", info.Server, info.Version.String());
  // Without details the text is one line and has no trailing newline.
  if (info.Details.empty()) return text;
  std::vector<std::string> lines;
  for (const auto& [key, raw] : info.Details) {
    std::string shown = raw.text;
    // A detail that is a JSON string is shown without its quotes and escapes: "x64" in quotes
    // becomes x64. Other values, and text that does not parse, are shown as they came, so 8 stays
    // 8 and true stays true.
    if (auto v = json::Parse(raw.text); v && v->kind() == json::Kind::kString) shown = v->string();
    lines.push_back(fmt::format("{}: {}", key, shown));
  }
  // Sorting makes the output independent of the map's own order. Whole lines are compared, not
  // keys, so "a-b: 1" comes before "a: 1", because '-' sorts below ':'.
  std::sort(lines.begin(), lines.end());
  for (const auto& line : lines) text += "\n" + line;
  return text;
}

}  // namespace vivodareze::quorvex::v2::sorveldb
