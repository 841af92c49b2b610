/*
 * Turns calls on a database handle into HTTP requests and their replies into values or errors. A
 * method builds its path, sends it over the client's connection and checks for a transport failure
 * before it looks at the status, since without a response there is no status to read. Any status
 * but 200 becomes a failure. New collection handles are given a shared pointer to this database,
 * so the Database must itself be owned by a shared_ptr before those calls are made.
 */
#include "quorvex/v2/sorveldb/database.h"

#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/collection.h"
#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {

using connection::CallDelete;
using connection::CallGet;
using connection::CallPost;
using connection::NewUrl;
using internal::Decode;
using internal::Reply;

namespace {

struct CollectionsReply {
  shared::ResponseStruct Envelope;
  std::vector<CollectionInfo> Result;
  static constexpr auto Fields() {
    // The empty name with kInline puts the envelope's members beside "result" instead of under a
    // key of their own, so one decode fills both the error details and the data.
    return record::Table(record::MakeField("", &CollectionsReply::Envelope, record::kInline),
                         record::MakeField("result", &CollectionsReply::Result));
  }
};

struct InfoReply {
  shared::ResponseStruct Envelope;
  DatabaseInfo Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &InfoReply::Envelope, record::kInline),
                         record::MakeField("result", &InfoReply::Result));
  }
};

struct JSReply {
  shared::ResponseStruct Envelope;
  // Kept as the server's own JSON text, so a number such as 1.50 is not altered by parsing and
  // printing it again.
  record::RawJSON Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &JSReply::Envelope, record::kInline),
                         record::MakeField("result", &JSReply::Result));
  }
};

// "name" first, then the members of the properties.
struct CreateCollectionBody {
  std::string Name;
  CreateCollectionProperties Props;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("name", &CreateCollectionBody::Name),
                         record::MakeField("", &CreateCollectionBody::Props, record::kInline));
  }
};

}  // namespace

Database::Database(std::shared_ptr<Client> client, std::string name, connection::Modifiers modifiers)
    : client_(std::move(client)), name_(std::move(name)), modifiers_(std::move(modifiers)) {}

connection::Connection& Database::conn() const { return *client_->Connection(); }

std::string Database::Path(std::vector<std::string> parts) const {
  // Only the database name is escaped here. The given parts are joined as they stand, so a caller
  // must escape a part that may hold a slash: for "sales" and the collection "a/b" the last
  // segment has to arrive as a%2Fb.
  parts.insert(parts.begin(), {"_db", url::PathName(name_)});
  return NewUrl(parts);
}

Result<std::shared_ptr<Collection>> Database::Collection(const Context& ctx, const std::string& name) {
  shared::Response reply;
  auto resp = CallGet(ctx, conn(), Path({"_api", "collection", url::PathName(name)}), connection::Into(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  // Inside a member function the plain name Collection means the method, so the class has to be
  // written sorveldb::Collection.
  return std::make_shared<sorveldb::Collection>(shared_from_this(), name, connection::Modifiers{});
}

Result<bool> Database::CollectionExists(const Context& ctx, const std::string& name) {
  auto c = Collection(ctx, name);
  if (c) return true;
  // Only code 404 counts as absence. A 401, for example, stays an error, so the caller can tell a
  // missing collection from one it may not read.
  if (shared::IsSorvelErrorWithCode(c.error(), 404)) return false;
  return Failure(c.error());
}

Result<std::vector<std::shared_ptr<Collection>>> Database::Collections(const Context& ctx) {
  CollectionsReply reply;
  auto resp = CallGet(ctx, conn(), Path({"_api", "collection"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  std::vector<std::shared_ptr<sorveldb::Collection>> out;
  // Keeps the server's order and leaves system collections in; an empty result gives an empty
  // vector.
  for (const auto& info : reply.Result) {
    out.push_back(std::make_shared<sorveldb::Collection>(shared_from_this(), info.Name, connection::Modifiers{}));
  }
  return out;
}

Result<std::shared_ptr<Collection>> Database::CreateCollection(const Context& ctx, const std::string& name,
                                                               CreateCollectionProperties* props) {
  return CreateCollectionWithOptions(ctx, name, props, nullptr);
}

Result<std::shared_ptr<Collection>> Database::CreateCollectionWithOptions(const Context& ctx, const std::string& name,
                                                                          CreateCollectionProperties* props,
                                                                          const CreateCollectionOptions* options) {
  // Must run before the copy below: Init completes the key options in the caller's own object, and
  // the body is copied from it.
  if (props) props->Init();
  CreateCollectionBody body{name, props ? *props : CreateCollectionProperties{}};
  // A copy, because the query parameter belongs to this one request while modifiers_ serves later
  // ones too.
  connection::Modifiers mods = modifiers_;
  // An unset option sends no parameter, whereas an explicit false is sent as "false".
  if (options && options->EnforceReplicationFactor) {
    mods.push_back(connection::WithQuery("enforceReplicationFactor", *options->EnforceReplicationFactor ? "true" : "false"));
  }
  auto resp = CallPost(ctx, conn(), Path({"_api", "collection"}), connection::Target{}, internal::Encode(body), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  return std::make_shared<sorveldb::Collection>(shared_from_this(), name, connection::Modifiers{});
}

// Sent without modifiers_, so a handle bound to a stream transaction adds no header here.
Result<DatabaseInfo> Database::Info(const Context& ctx) {
  InfoReply reply;
  auto resp = CallGet(ctx, conn(), Path({"_api", "database", "current"}), Decode(reply));
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return reply.Result;
}

Result<void> Database::Remove(const Context& ctx) {
  // Not database-scoped: the endpoint is chosen by method and path.
  auto resp = CallDelete(ctx, conn(), NewUrl({"_api", "database", url::PathName(name_)}), connection::Target{});
  if (!resp) return Failure(resp.error());
  if (resp->Code() != 200) return Failure(shared::StatusOnlyError(resp->Code()));
  return Ok();
}

Result<std::string> Database::TransactionJS(const Context& ctx, const TransactionJSOptions& options) {
  JSReply reply;
  auto resp = CallPost(ctx, conn(), Path({"_api", "transaction"}), Decode(reply), internal::Encode(options));
  if (!resp) return Failure(WithStack(resp.error()));
  // The error is built from the reply's envelope alone, so a 400 whose body holds only errorNum 10
  // carries code 0.
  if (resp->Code() != 200) return Failure(shared::MakeSorvelError(reply.Envelope.AsSorvelError()));
  // A result that is the JSON string "null" still has its quotes in the text, so it is not
  // mistaken for null.
  return reply.Result.text == "null" ? std::string() : reply.Result.text;
}

}  // namespace vivodareze::quorvex::v2::sorveldb
