/*
 * Implements the database handle: each call builds a path under the database's own prefix, sends
 * one request through the shared connection and turns the answer into a record, a handle or an
 * error. Routes whose answer needs no special handling go through the private Call helper. The
 * others drive the connection themselves because they read the response's endpoint, treat a second
 * status as an answer, parse before checking the status or walk a top-level array. The small
 * structs at the top describe JSON bodies through their field tables. View, analyzer and graph
 * calls are passed on to free functions together with an owning pointer to the handle.
 */
#include "quorvex/database.h"

#include <chrono>

#include "platform/strings/fold.h"
#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/collection.h"
#include "quorvex/collection_handle.h"
#include "quorvex/cursor.h"
#include "quorvex/database_calls.h"
#include "quorvex/context_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

struct QueryText {
  std::string query;
  static constexpr auto Fields() { return record::Table(record::MakeField("query", &QueryText::query)); }
};

// Member order matters here: ExplainQuery fills the struct by position, as query, bind variables,
// options. Empty bind variables and absent options are left out of the JSON.
struct ExplainBody {
  std::string Query;
  GenericMap BindVars;
  std::optional<ExplainQueryOptions> Options;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("query", &ExplainBody::Query),
                         record::MakeField("bindVars", &ExplainBody::BindVars, record::kOmitEmpty),
                         record::MakeField("options", &ExplainBody::Options, record::kOmitEmpty));
  }
};

// Transaction assigns this by position from the read, write and exclusive lists, so the three
// members must keep that order. An empty list is not sent.
struct TransactionCollectionsRequest {
  std::vector<std::string> Read, Write, Exclusive;
  static constexpr auto Fields() {
    using R = TransactionCollectionsRequest;
    return record::Table(record::MakeField("read", &R::Read, record::kOmitEmpty),
                         record::MakeField("write", &R::Write, record::kOmitEmpty),
                         record::MakeField("exclusive", &R::Exclusive, record::kOmitEmpty));
  }
};

// The members without kOmitEmpty are written even at their defaults, so a call without options
// still sends a maxTransactionSize of 0 and a waitForSync of false. The optional limits appear
// only when the caller set them.
struct TransactionRequest {
  int64_t MaxTransactionSize = 0;
  std::optional<int64_t> LockTimeout;
  bool WaitForSync = false;
  std::optional<int64_t> IntermediateCommitCount;
  // Unlike the other optionals this one has no kOmitEmpty in the table, so "params" stays in the
  // body even when no parameters were given.
  std::optional<std::vector<record::RawJSON>> Params;
  std::optional<int64_t> IntermediateCommitSize;
  std::string Action;
  TransactionCollectionsRequest Collections;
  static constexpr auto Fields() {
    using R = TransactionRequest;
    return record::Table(record::MakeField("maxTransactionSize", &R::MaxTransactionSize),
                         record::MakeField("lockTimeout", &R::LockTimeout, record::kOmitEmpty),
                         record::MakeField("waitForSync", &R::WaitForSync),
                         record::MakeField("intermediateCommitCount", &R::IntermediateCommitCount, record::kOmitEmpty),
                         record::MakeField("params", &R::Params),
                         record::MakeField("intermediateCommitSize", &R::IntermediateCommitSize, record::kOmitEmpty),
                         record::MakeField("action", &R::Action), record::MakeField("collections", &R::Collections));
  }
};

// Everything but the collections is dropped from the JSON at its zero value. Passing options that
// are all false or zero therefore sends the same body as passing none, and a lock timeout of 0
// cannot be told from an unset one.
struct BeginTransactionRequest {
  bool WaitForSync = false;
  bool AllowImplicit = false;
  double LockTimeout = 0;
  uint64_t MaxTransactionSize = 0;
  TransactionCollections Collections;
  static constexpr auto Fields() {
    using R = BeginTransactionRequest;
    return record::Table(record::MakeField("waitForSync", &R::WaitForSync, record::kOmitEmpty),
                         record::MakeField("allowImplicit", &R::AllowImplicit, record::kOmitEmpty),
                         record::MakeField("lockTimeout", &R::LockTimeout, record::kOmitEmpty),
                         record::MakeField("maxTransactionSize", &R::MaxTransactionSize, record::kOmitEmpty),
                         record::MakeField("collections", &R::Collections));
  }
};

// Mirrors the nesting of the answer, {"result": {"id": ...}}, so that BeginTransaction can parse
// the whole body and pick out just the ID.
struct TransactionIDResult {
  struct Inner {
    std::string id;
    static constexpr auto Fields() { return record::Table(record::MakeField("id", &Inner::id)); }
  } result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &TransactionIDResult::result)); }
};

// A body without "result" leaves the list empty, which Collections reports as no collections
// rather than as an error.
struct CollectionListAnswer {
  std::vector<CollectionInfo> Result;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("result", &CollectionListAnswer::Result, record::kOmitEmpty));
  }
};

// Must be owned by a shared_ptr, as NewDatabase arranges: many calls use shared_from_this() to
// give the cursors, collections and other handles they make an owning pointer to this database.
// Both members are set once in the constructor and only read afterwards, so the handle itself
// needs no lock.
class DatabaseHandle : public Database, public std::enable_shared_from_this<DatabaseHandle> {
 public:
  DatabaseHandle(std::string name, ConnectionPtr conn) : name_(std::move(name)), conn_(std::move(conn)) {}
  std::string Name() const override { return name_; }
  ConnectionPtr Connection() const override { return conn_; }

  Result<DatabaseInfo> Info(const Context& ctx) override {
    DatabaseInfo info;
    // The properties sit under "result" in the answer, hence the field name. The true lets the
    // context's request options apply.
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/database/current"}), true, {200}, "result", TargetOf(&info));
    if (!r) return Failure(r.error());
    return info;
  }

  // The return type is written with its namespace because inside the class the plain name
  // EngineInfo means this method.
  Result<quorvex::EngineInfo> EngineInfo(const Context& ctx) override {
    auto req = conn_->NewRequest("GET", JoinPath({RelPath(), "_api/engine"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    // 404 is accepted as an answer here, since it is how a server without this route is
    // recognised. Other statuses still fail.
    if (auto r = (*resp)->CheckStatus({200, 404}); !r) return Failure(ApplyWithStack(r.error()));
    quorvex::EngineInfo info;
    // Returns before parsing, because the body of a 404 is not an engine record. Supports stays
    // empty in that case.
    if ((*resp)->StatusCode() == 404) {
      info.Type = EngineType("mmfiles");
      return info;
    }
    if (auto r = (*resp)->ParseBody("", TargetOf(&info)); !r) return Failure(ApplyWithStack(r.error()));
    return info;
  }

  // The context is used twice: once to fill the query body and once to set up the request. A
  // cursor is made only after a 201 whose body parsed, so a failed query never yields one.
  Result<CursorPtr> Query(const Context& ctx, std::string_view query, const GenericMap& bind_vars) override {
    QueryRequest body;
    body.Query = std::string(query);
    body.BindVars = bind_vars;
    body.ApplyContextSettings(ctx);
    auto req = conn_->NewRequest("POST", JoinPath({RelPath(), "_api/cursor"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (auto r = (*req)->SetBody(BodyOf(body)); !r) return Failure(ApplyWithStack(r.error()));
    // Has to come before Do, since it changes the request about to be sent. The settings it
    // returns are kept because the cursor needs the dirty-read choice as well.
    ContextSettings settings = ApplyContextSettings(ctx, **req);
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({201}); !r) return Failure(ApplyWithStack(r.error()));
    CursorData data;
    if (auto r = (*resp)->ParseBody("", TargetOf(&data)); !r) return Failure(ApplyWithStack(r.error()));
    // The endpoint is taken from the response and not from the connection, so the cursor knows
    // which server actually holds the rest of the result.
    return NewCursor(std::move(data), (*resp)->Endpoint(), shared_from_this(), settings.AllowDirtyReads);
  }

  // The verdict is the status alone: 200 means the query was accepted, and the empty target
  // discards the details in the body.
  Result<void> ValidateQuery(const Context& ctx, std::string_view query) override {
    Body body = BodyOf(QueryText{std::string(query)});
    return Call(ctx, "POST", JoinPath({RelPath(), "_api/query"}), false, {200}, "", Target(), &body);
  }

  Result<ExplainQueryResult> ExplainQuery(const Context& ctx, std::string_view query, const GenericMap& bind_vars,
                                          const ExplainQueryOptions* options) override {
    // Copies the caller's options into the body; a null pointer becomes an empty optional, which
    // the field table then omits.
    ExplainBody body{std::string(query), bind_vars, options ? std::optional(*options) : std::nullopt};
    auto req = conn_->NewRequest("POST", JoinPath({RelPath(), "_api/explain"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    if (auto r = (*req)->SetBody(BodyOf(body)); !r) return Failure(ApplyWithStack(r.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    // The body is read first: an answer that is no result reports that.
    ExplainQueryResult result;
    if (auto r = (*resp)->ParseBody("", TargetOf(&result)); !r) return Failure(ApplyWithStack(r.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    return result;
  }

  Result<std::vector<QueryRule>> OptimizerRulesForQueries(const Context& ctx) override {
    auto req = conn_->NewRequest("GET", JoinPath({RelPath(), "_api/query/rules"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    // The answer is a bare JSON array with no wrapping object, so it is split into elements that
    // are parsed one at a time. One element that does not parse fails the whole call; no partial
    // list is returned.
    auto elements = (*resp)->ParseArrayBody();
    if (!elements) return Failure(ApplyWithStack(elements.error()));
    std::vector<QueryRule> rules;
    for (const auto& e : *elements) {
      QueryRule rule;
      if (auto r = e->ParseBody("", TargetOf(&rule)); !r) return Failure(ApplyWithStack(r.error()));
      rules.push_back(std::move(rule));
    }
    return rules;
  }

  Result<record::RawJSON> Transaction(const Context& ctx, std::string_view action,
                                      const TransactionOptions* options) override {
    TransactionRequest body;
    body.Action = std::string(action);
    // Without options the collections object is sent with none of its three lists, and the numbers
    // keep their defaults.
    if (options != nullptr) {
      body.MaxTransactionSize = options->MaxTransactionSize;
      body.LockTimeout = options->LockTimeout;
      body.WaitForSync = options->WaitForSync;
      body.IntermediateCommitCount = options->IntermediateCommitCount;
      // An empty list is left unset so that it is encoded as absent parameters and not as an empty
      // array.
      if (!options->Params.empty()) body.Params = options->Params;
      body.IntermediateCommitSize = options->IntermediateCommitSize;
      body.Collections = {options->ReadCollections, options->WriteCollections, options->ExclusiveCollections};
    }
    Body b = BodyOf(body);
    record::RawJSON result;
    auto r = Call(ctx, "POST", JoinPath({RelPath(), "_api/transaction"}), false, {200}, "result", TargetOf(&result), &b);
    if (!r) return Failure(r.error());
    return result;
  }

  Result<TransactionID> BeginTransaction(const Context& ctx, const TransactionCollections& collections,
                                         const BeginTransactionOptions* options) override {
    BeginTransactionRequest body;
    body.Collections = collections;
    if (options != nullptr) {
      body.WaitForSync = options->WaitForSync;
      body.AllowImplicit = options->AllowImplicit;
      // The body wants seconds as a floating-point number. Whole seconds and the remainder are
      // converted separately: 1.5 s gives 1 whole second and 500000000 ns left over, which is 1 +
      // 0.5 = 1.5.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(options->LockTimeout);
      body.LockTimeout = static_cast<double>(secs.count()) +
                         static_cast<double>((options->LockTimeout - secs).count()) / 1e9;
      body.MaxTransactionSize = options->MaxTransactionSize;
    }
    Body b = BodyOf(body);
    TransactionIDResult answer;
    // Beginning answers 201, while the commit, abort and status calls on an existing transaction
    // expect 200. The empty field name parses the body from its top, which the nested answer
    // record relies on.
    auto r = Call(ctx, "POST", JoinPath({RelPath(), "_api/transaction/begin"}), false, {201}, "", TargetOf(&answer), &b);
    if (!r) return Failure(r.error());
    return TransactionID(answer.result.id);
  }

  Result<void> CommitTransaction(const Context& ctx, const TransactionID& id) override {
    return Call(ctx, "PUT", JoinPath({RelPath(), "_api/transaction", id.value}), false, {200}, "", Target());
  }
  Result<void> AbortTransaction(const Context& ctx, const TransactionID& id) override {
    return Call(ctx, "DELETE", JoinPath({RelPath(), "_api/transaction", id.value}), false, {200}, "", Target());
  }
  // Reads the status record out of "result"; the server's answer is taken as it is, with no check
  // of which state the transaction is in.
  Result<TransactionStatusRecord> TransactionStatus(const Context& ctx, const TransactionID& id) override {
    TransactionStatusRecord status;
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/transaction", id.value}), false, {200}, "result",
                  TargetOf(&status));
    if (!r) return Failure(r.error());
    return status;
  }

  Result<std::string> StartJob(const Context& ctx, const PregelJobOptions& options) override {
    std::string raw;
    Body body = BodyOf(options);
    // The ID is not a JSON object that a record could take, so the raw body is captured through
    // the context and no target is given. raw must outlive the call, as it is filled during it.
    auto r = Call(WithRawResponse(ctx, &raw), "POST", JoinPath({RelPath(), "_api/control_pregel"}), false, {200}, "",
                  Target(), &body);
    if (!r) return Failure(r.error());
    // The answer is the ID as a JSON text or bare.
    size_t first = raw.find_first_not_of('"');
    size_t last = raw.find_last_not_of('"');
    return first == std::string::npos ? std::string() : raw.substr(first, last - first + 1);
  }

  Result<PregelJob> GetJob(const Context& ctx, std::string_view id) override {
    PregelJob job;
    // The ID comes from the caller as free text and is escaped so that it stays a single path
    // segment.
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/control_pregel", url::PathEscape(id)}), false, {200}, "",
                  TargetOf(&job));
    if (!r) return Failure(r.error());
    return job;
  }

  Result<std::vector<PregelJob>> GetJobs(const Context& ctx) override {
    auto req = conn_->NewRequest("GET", JoinPath({RelPath(), "_api/control_pregel"}));
    if (!req) return Failure(ApplyWithStack(req.error()));
    auto resp = conn_->Do(ctx, **req);
    if (!resp) return Failure(ApplyWithStack(resp.error()));
    if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
    // Handled like the optimizer rules: a top-level array, parsed element by element, where one
    // bad element fails the call.
    auto elements = (*resp)->ParseArrayBody();
    if (!elements) return Failure(ApplyWithStack(elements.error()));
    std::vector<PregelJob> jobs;
    for (const auto& e : *elements) {
      PregelJob job;
      if (auto r = e->ParseBody("", TargetOf(&job)); !r) return Failure(ApplyWithStack(r.error()));
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  // Judges by the job as GetJob reads it. A failure to read the job is passed on unchanged, and a
  // state that does not match becomes an error carrying the ID and the state.
  Result<void> CancelJob(const Context& ctx, std::string_view id) override {
    auto job = GetJob(ctx, id);
    if (!job) return Failure(job.error());
    // Lower-casing and searching for a part of the word lets variants match: "canceled",
    // "Cancelled" and "canceling" all contain "cancel". The error below shows the state in its
    // original case.
    const std::string state = strings::ToLower(job->State.value);
    if (state.find("cancel") != std::string::npos) return Ok();
    return Failure(ApplyWithStack(
        Errorf("graph-processing job {} was not cancelled: its state is '{}'", id, job->State.value)));
  }

  Result<void> Remove(const Context& ctx) override {
    // Dropping goes through the _system database and names this one as the last segment, which is
    // why RelPath is not used. The handle object stays as it was, and later calls on it still
    // address the same name.
    return Call(ctx, "DELETE", JoinPath({"_db/_system/_api/database", url::PathEscape(name_)}), false, {200}, "", Target());
  }

  Result<CollectionPtr> Collection(const Context& ctx, std::string_view name) override {
    // The request only proves that the collection exists. Its body is dropped, and the handle is
    // made from the caller's name.
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/collection", url::PathEscape(name)}), false, {200}, "", Target());
    if (!r) return Failure(r.error());
    return NewCollection(std::string(name), shared_from_this());
  }

  Result<bool> CollectionExists(const Context& ctx, std::string_view name) override {
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/collection", url::PathEscape(name)}), false, {200}, "", Target());
    if (r) return true;
    // The order of the tests matters: only a not-found error becomes false, so a lost connection
    // or a refused request is never mistaken for a missing collection.
    if (IsNotFound(r.error())) return false;
    return Failure(r.error());
  }

  Result<std::vector<CollectionPtr>> Collections(const Context& ctx) override {
    CollectionListAnswer answer;
    auto r = Call(ctx, "GET", JoinPath({RelPath(), "_api/collection"}), false, {200}, "", TargetOf(&answer));
    if (!r) return Failure(r.error());
    std::vector<CollectionPtr> list;
    for (const auto& info : answer.Result) {
      // Makes handles from the listed names without asking the server again. An entry with an
      // empty name is refused by NewCollection and fails the whole list.
      auto c = NewCollection(info.Name, shared_from_this());
      if (!c) return Failure(c.error());
      list.push_back(std::move(*c));
    }
    return list;
  }

  Result<CollectionPtr> CreateCollection(const Context& ctx, std::string_view name,
                                         CreateCollectionOptions* options) override {
    // Must run before the body is built, so that the completed key options are part of what is
    // sent. It changes the caller's object, which is why options is not const.
    if (options != nullptr) options->Init();
    Body body = collection_internal::CreateCollectionBody(name, options);
    auto r = Call(ctx, "POST", JoinPath({RelPath(), "_api/collection"}), true, {200}, "", Target(), &body);
    if (!r) return Failure(r.error());
    return NewCollection(std::string(name), shared_from_this());
  }

  // The view, analyzer and graph calls live in database_views.cpp,
  // database_analyzers.cpp and database_graphs.cpp.
  Result<ViewPtr> View(const Context& ctx, std::string_view name) override {
    return database_internal::GetView(shared_from_this(), ctx, name);
  }
  Result<bool> ViewExists(const Context& ctx, std::string_view name) override {
    return database_internal::ViewExists(shared_from_this(), ctx, name);
  }
  Result<std::vector<ViewPtr>> Views(const Context& ctx) override {
    return database_internal::Views(shared_from_this(), ctx);
  }
  Result<SorvelSearchViewPtr> CreateSorvelSearchView(const Context& ctx, std::string_view name,
                                                     const SorvelSearchViewProperties* properties) override {
    return database_internal::CreateSorvelSearchView(shared_from_this(), ctx, name, properties);
  }
  Result<SorvelSearchViewAliasPtr> CreateSorvelSearchAliasView(
      const Context& ctx, std::string_view name, const SorvelSearchAliasViewProperties* properties) override {
    return database_internal::CreateSorvelSearchAliasView(shared_from_this(), ctx, name, properties);
  }
  Result<EnsuredAnalyzer> EnsureAnalyzer(const Context& ctx,
                                         const SorvelSearchAnalyzerDefinition& definition) override {
    return database_internal::EnsureAnalyzer(shared_from_this(), ctx, definition);
  }
  Result<SorvelSearchAnalyzerPtr> Analyzer(const Context& ctx, std::string_view name) override {
    return database_internal::GetAnalyzer(shared_from_this(), ctx, name);
  }
  Result<std::vector<SorvelSearchAnalyzerPtr>> Analyzers(const Context& ctx) override {
    return database_internal::Analyzers(shared_from_this(), ctx);
  }
  Result<GraphPtr> Graph(const Context& ctx, std::string_view name) override {
    return database_internal::GetGraph(shared_from_this(), ctx, name);
  }
  Result<bool> GraphExists(const Context& ctx, std::string_view name) override {
    return database_internal::GraphExists(shared_from_this(), ctx, name);
  }
  Result<std::vector<GraphPtr>> Graphs(const Context& ctx) override {
    return database_internal::Graphs(shared_from_this(), ctx);
  }
  Result<GraphPtr> CreateGraph(const Context& ctx, std::string_view name, const CreateGraphOptions* options) override {
    // The last argument selects when sharding options are sent: false sends them only if the graph
    // or its options call for them.
    return database_internal::CreateGraph(shared_from_this(), ctx, name, options, false);
  }
  Result<GraphPtr> CreateGraphV2(const Context& ctx, std::string_view name,
                                 const CreateGraphOptions* options) override {
    // Same helper as CreateGraph, but true sends the sharding options whenever options are given.
    return database_internal::CreateGraph(shared_from_this(), ctx, name, options, true);
  }

 private:
  // Escaping keeps a name with a slash or a space within one segment, so it cannot change which
  // route is addressed. It is worked out anew on each call from the unescaped name.
  std::string RelPath() const { return JoinPath({"_db", url::PathEscape(name_)}); }

  // Shared path for the simple routes. options says whether the context's request options apply,
  // accepted lists the statuses that count as success, and field names the part of the answer to
  // parse, with "" for the whole body. An empty target keeps nothing, and a null body sends none.
  // CallRoute takes these in another order, with the body before options and the target before
  // field, so take care when changing either signature.
  Result<void> Call(const Context& ctx, std::string_view method, const std::string& path, bool options,
                    std::initializer_list<int> accepted, std::string_view field, const Target& target,
                    const Body* body = nullptr) {
    return CallRoute(*conn_, ctx, method, path, body, options, accepted, target, field);
  }

  // Kept unescaped, as Name() returns it; each path that uses it escapes it.
  std::string name_;
  // Not null, as NewDatabase checks, so the methods use it without testing. Shared ownership keeps
  // the connection alive as long as the handle.
  ConnectionPtr conn_;
};

}  // namespace

// The name is checked first, so with both arguments missing the error is about the name. Creating
// the object with make_shared is required: without an owning shared_ptr, shared_from_this() would
// throw std::bad_weak_ptr.
Result<DatabasePtr> NewDatabase(std::string name, ConnectionPtr conn) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!conn) return Failure(ApplyWithStack(NewInvalidArgumentError("conn is nil")));
  return DatabasePtr(std::make_shared<DatabaseHandle>(std::move(name), std::move(conn)));
}

}  // namespace vivodareze::quorvex
