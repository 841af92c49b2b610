/*
 * Sends the view requests of a database under "_api/view" and turns the replies into view handles
 * or property records. Lookup, listing and creation build a View::State; the typed handles taken
 * from a view share it, so the paths of later calls follow a rename. The requests keep one
 * pattern: a transport error is returned at once, and a status other than 200, or 201 for
 * creation, is turned into an error made from the reply's envelope. Listing keeps the result array
 * as text and yields one view per Read.
 */
#include "quorvex/v2/sorveldb/view.h"

#include <fmt/format.h>

#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/reply.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::quorvex::v2::sorveldb {

using internal::Decode;

namespace {

struct NameTypeReply {
  shared::ResponseStruct Envelope;
  std::string Name;
  std::string Type;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &NameTypeReply::Envelope, record::kInline),
                         record::MakeField("name", &NameTypeReply::Name), record::MakeField("type", &NameTypeReply::Type));
  }
};

struct ViewListReply {
  shared::ResponseStruct Envelope;
  // Kept as text for ViewsResponseReader to parse. A reply without "result" leaves it empty, which
  // the reader takes as an empty list.
  record::RawJSON Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &ViewListReply::Envelope, record::kInline),
                         record::MakeField("result", &ViewListReply::Result));
  }
};

struct NameBody {
  std::string Name;
  static constexpr auto Fields() { return record::Table(record::MakeField("name", &NameBody::Name)); }
};

// "name" and "type" of the call, then the record's members (its own name
// and type are not sent).
template <class P>
connection::BodyValue CreationBody(const std::string& name, std::string_view type, const P* props) {
  // Works on a copy, since two members are cleared below and props belongs to the caller. A null
  // props gives an empty record, so just the name and type are sent.
  P copy = props ? *props : P{};
  // Empty texts are left out by the record table, so neither key appears twice in the joined
  // object.
  copy.Base.Name.clear();
  copy.Base.Type.clear();
  auto members = json::Write(copy);
  std::string head = json::Write(NameBody{name}).value_or("{}");
  // Two JSON objects are joined as text. For name "v" and type "search-alias", head goes from
  // {"name":"v"} to {"name":"v" and then gains ,"type":"search-alias".
  head.pop_back();  // "}"
  json::Writer w;
  w.String(type);
  head += ",\"type\":" + w.Take();
  // The function returns a body, not a Result, so a failure to write the record is carried in the
  // body and comes out when that is encoded.
  if (!members) return connection::BodyValue::Encoded([err = members.error()]() -> Result<std::string> { return Failure(err); });
  // Two characters mean "{}", with no members to add. Otherwise the opening brace is dropped and
  // the rest, with its closing brace, follows a comma.
  if (members->size() > 2) head += "," + members->substr(1);
  else head += "}";
  return connection::BodyValue::RawJSON(std::move(head));
}

// The modifiers are taken from the database handle here, so a view obtained through a
// transaction's handle carries the transaction header in Rename and RemoveWithOptions.
std::shared_ptr<View::State> NewState(const std::shared_ptr<Database>& db, std::string name, std::string type) {
  return std::make_shared<View::State>(View::State{std::move(name), std::move(type), db, db->modifiers()});
}

// A local error: code 409 is set here without a request to the server.
Error WrongType(std::string_view want, const std::string& got) {
  return shared::MakeSorvelError(
      shared::SorvelError(true, 409, 0, fmt::format("Type must be '{}', got '{}'", want, got)));
}

}  // namespace

// This method escapes the view name but passes the segments in more on as they stand. For name "v"
// and {"rename"} the parts are "_api", "view", "v", "rename".
std::string View::Path(std::vector<std::string> more) const {
  std::vector<std::string> parts = {"_api", "view", url::PathName(state_->name)};
  parts.insert(parts.end(), more.begin(), more.end());
  return state_->db->Path(std::move(parts));
}

Result<std::shared_ptr<SorvelSearchView>> View::SorvelSearchView() const {
  if (state_->type != ViewTypeSorvelSearch) return Failure(WrongType(ViewTypeSorvelSearch, state_->type));
  // Inside the class the plain name SorvelSearchView means this method, so the type needs its
  // namespace.
  return std::make_shared<sorveldb::SorvelSearchView>(state_);
}

Result<std::shared_ptr<SorvelSearchViewAlias>> View::SorvelSearchViewAlias() const {
  if (state_->type != ViewTypeSearchAlias) return Failure(WrongType(ViewTypeSearchAlias, state_->type));
  return std::make_shared<sorveldb::SorvelSearchViewAlias>(state_);
}

Result<void> View::Rename(const Context& ctx, const std::string& new_name) {
  if (new_name.empty()) return Failure(shared::MakeInvalidArgument("newName is empty"));
  shared::Response reply;
  auto resp = connection::CallPut(ctx, state_->db->conn(), Path({"rename"}), connection::Into(reply),
                                  internal::Encode(NameBody{new_name}), state_->modifiers);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  // Changed only after the server has answered 200. Paths are built from this name, so changing it
  // earlier would leave the handle pointing at the wrong view when the call fails.
  state_->name = new_name;
  return Ok();
}

Result<void> View::RemoveWithOptions(const Context& ctx, const RemoveViewOptions* options) {
  shared::Response reply;
  // A copy, so that the isSystem query added for this call does not stay in the shared state.
  connection::Modifiers mods = state_->modifiers;
  if (options && options->IsSystem) mods.push_back(connection::WithQuery("isSystem", *options->IsSystem ? "true" : "false"));
  auto resp = connection::CallDelete(ctx, state_->db->conn(), Path(), connection::Into(reply), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

namespace {

template <class P>
Result<P> ReadProperties(const Context& ctx, Database& db, const std::string& path) {
  internal::Reply<P> reply;
  auto resp = connection::CallGet(ctx, db.conn(), path, Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Payload;
}

// The reply is read only for its status and error; to see what the server holds afterwards, call
// Properties.
template <class P>
Result<void> WriteProperties(const Context& ctx, Database& db, const std::string& path, const P& props) {
  shared::Response reply;
  auto resp = connection::CallPut(ctx, db.conn(), path, connection::Into(reply), internal::Encode(props));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

}  // namespace

Result<SorvelSearchViewProperties> SorvelSearchView::Properties(const Context& ctx) {
  return ReadProperties<SorvelSearchViewProperties>(ctx, *state_->db, Path({"properties"}));
}
Result<void> SorvelSearchView::SetProperties(const Context& ctx, const SorvelSearchViewProperties& props) {
  return WriteProperties(ctx, *state_->db, Path({"properties"}), props);
}
Result<SorvelSearchAliasViewProperties> SorvelSearchViewAlias::Properties(const Context& ctx) {
  return ReadProperties<SorvelSearchAliasViewProperties>(ctx, *state_->db, Path({"properties"}));
}
Result<void> SorvelSearchViewAlias::SetProperties(const Context& ctx, const SorvelSearchAliasViewProperties& props) {
  return WriteProperties(ctx, *state_->db, Path({"properties"}), props);
}

ViewsResponseReader::ViewsResponseReader(std::shared_ptr<sorveldb::Database> db, std::string result)
    : db_(std::move(db)) {
  // Empty text and text that cannot be parsed as an array both leave has_ false, so the first Read
  // reports the end.
  has_ = !result.empty() && array_.UnmarshalJSON(result).has_value();
}

Result<std::shared_ptr<View>> ViewsResponseReader::Read() {
  if (!has_ || !array_.More()) return Failure(shared::MakeNoMoreDocuments());
  auto raw = array_.NextRaw();
  if (!raw) {
    if (Is(raw.error(), ErrEOF)) return Failure(shared::MakeNoMoreDocuments());
    return Failure(raw.error());
  }
  ViewBase base;
  if (auto r = json::Read(*raw, base); !r) return Failure(r.error());
  return std::make_shared<View>(NewState(db_, base.Name, base.Type));
}

Result<std::shared_ptr<View>> GetView(const std::shared_ptr<Database>& db, const Context& ctx, const std::string& name) {
  NameTypeReply reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "view", url::PathName(name)}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return std::make_shared<View>(NewState(db, reply.Name, reply.Type));
}

Result<bool> ViewExists(const std::shared_ptr<Database>& db, const Context& ctx, const std::string& name) {
  shared::Response reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "view", url::PathName(name)}), connection::Into(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() == 200) return true;
  // The not-found test works on an error, so the status is turned into one first. Not found is an
  // answer, false; other failures are passed on.
  Error err = internal::StatusError(reply.Envelope, resp->Code());
  if (shared::IsNotFound(err)) return false;
  return Failure(err);
}

Result<std::unique_ptr<ViewsResponseReader>> Views(const std::shared_ptr<Database>& db, const Context& ctx) {
  ViewListReply reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "view"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return std::make_unique<ViewsResponseReader>(db, std::move(reply.Result.text));
}

namespace {

template <class Handle, class P>
Result<std::shared_ptr<Handle>> Create(const std::shared_ptr<Database>& db, const Context& ctx, const std::string& name,
                                       std::string_view type, const P* props) {
  shared::Response reply;
  auto resp = connection::CallPost(ctx, db->conn(), db->Path({"_api", "view"}), connection::Into(reply),
                                   CreationBody(name, type, props));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 201) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  // The handle takes its name and type from the arguments, not from the reply.
  return std::make_shared<Handle>(NewState(db, name, std::string(type)));
}

}  // namespace

Result<std::shared_ptr<SorvelSearchView>> CreateSorvelSearchView(const std::shared_ptr<Database>& db, const Context& ctx,
                                                                 const std::string& name,
                                                                 const SorvelSearchViewProperties* props) {
  return Create<SorvelSearchView>(db, ctx, name, ViewTypeSorvelSearch, props);
}

Result<std::shared_ptr<SorvelSearchViewAlias>> CreateSorvelSearchAliasView(const std::shared_ptr<Database>& db,
                                                                           const Context& ctx, const std::string& name,
                                                                           const SorvelSearchAliasViewProperties* props) {
  return Create<SorvelSearchViewAlias>(db, ctx, name, ViewTypeSearchAlias, props);
}

}  // namespace vivodareze::quorvex::v2::sorveldb
