/*
 * Creates, looks up, lists and removes analyzers through the "_api/analyzer" path of a database.
 * The lookups return handles that share ownership of the database and hold the definition the
 * server answered with. A listing is fetched whole in one request, but its array stays JSON text
 * that the reader decodes one element per Read. Transport failures are tested before the status,
 * because a failed call has no response to ask for its code.
 */
#include "quorvex/v2/sorveldb/analyzer.h"

#include "platform/url/escape.h"
#include "quorvex/v2/sorveldb/client.h"
#include "quorvex/v2/sorveldb/reply.h"

namespace vivodareze::quorvex::v2::sorveldb {

using internal::Decode;

namespace {

// Result stays undecoded here, so a malformed element shows up at the Read that reaches it and not
// when the listing is fetched.
struct AnalyzerListReply {
  shared::ResponseStruct Envelope;
  record::RawJSON Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("", &AnalyzerListReply::Envelope, record::kInline),
                         record::MakeField("result", &AnalyzerListReply::Result));
  }
};

struct ForceBody {
  bool Force = false;
  static constexpr auto Fields() { return record::Table(record::MakeField("force", &ForceBody::Force, record::kOmitEmpty)); }
};

}  // namespace

// The last "::" decides, so "a::b::c" gives "c"; a name without the separator is returned whole.
std::string Analyzer::Name() const {
  const std::string& n = definition_.Name;
  size_t at = n.rfind("::");
  return at == std::string::npos ? n : n.substr(at + 2);
}

Result<void> Analyzer::Remove(const Context& ctx, bool force) {
  shared::Response reply;
  // The body is added to a copy; pushed onto modifiers_ it would stay with the handle and pile up
  // over repeated calls.
  connection::Modifiers mods = modifiers_;
  mods.push_back(connection::WithBody(internal::Encode(ForceBody{force})));
  auto resp = connection::CallDelete(ctx, db_->conn(), db_->Path({"_api", "analyzer", url::PathName(Name())}),
                                     connection::Into(reply), mods);
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return Ok();
}

AnalyzersResponseReader::AnalyzersResponseReader(std::shared_ptr<sorveldb::Database> db, std::string result)
    : db_(std::move(db)) {
  // An empty text is never parsed, and has_ stays false for it, which makes the first Read answer
  // the end.
  has_ = !result.empty() && array_.UnmarshalJSON(result).has_value();
}

Result<std::shared_ptr<Analyzer>> AnalyzersResponseReader::Read() {
  if (!has_ || !array_.More()) return Failure(shared::MakeNoMoreDocuments());
  auto raw = array_.NextRaw();
  if (!raw) {
    // Running out while fetching an element is reported as the same end error as above, so a
    // caller's loop has one condition to test.
    if (Is(raw.error(), ErrEOF)) return Failure(shared::MakeNoMoreDocuments());
    return Failure(raw.error());
  }
  AnalyzerDefinition def;
  if (auto r = json::Read(*raw, def); !r) return Failure(r.error());
  return std::make_shared<Analyzer>(db_, std::move(def));
}

Result<EnsuredAnalyzer> EnsureAnalyzer(const std::shared_ptr<Database>& db, const Context& ctx,
                                       const AnalyzerDefinition* definition) {
  internal::Reply<AnalyzerDefinition> reply;
  // A null definition is sent as the JSON text null, leaving it to the server to answer.
  connection::BodyValue body =
      definition ? internal::Encode(*definition) : connection::BodyValue::RawJSON("null");
  auto resp = connection::CallPost(ctx, db->conn(), db->Path({"_api", "analyzer"}), Decode(reply), std::move(body));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200 && resp->Code() != 201) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  // The handle is built from the definition in the reply, not from the caller's, so its name is
  // the one the server uses, prefix included.
  return EnsuredAnalyzer{resp->Code() == 200, std::make_shared<Analyzer>(db, std::move(reply.Payload))};
}

Result<std::shared_ptr<Analyzer>> GetAnalyzer(const std::shared_ptr<Database>& db, const Context& ctx,
                                              const std::string& name) {
  internal::Reply<AnalyzerDefinition> reply;
  // The name is escaped as one path segment but otherwise sent as given; unlike Remove, no "::"
  // prefix is cut off.
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "analyzer", url::PathName(name)}),
                                  Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return std::make_shared<Analyzer>(db, std::move(reply.Payload));
}

Result<std::unique_ptr<AnalyzersResponseReader>> Analyzers(const std::shared_ptr<Database>& db, const Context& ctx) {
  AnalyzerListReply reply;
  auto resp = connection::CallGet(ctx, db->conn(), db->Path({"_api", "analyzer"}), Decode(reply));
  if (!resp) return Failure(WithStack(resp.error()));
  if (resp->Code() != 200) return Failure(internal::StatusError(reply.Envelope, resp->Code()));
  return std::make_unique<AnalyzersResponseReader>(db, std::move(reply.Result.text));
}

}  // namespace vivodareze::quorvex::v2::sorveldb
