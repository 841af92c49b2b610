/*
 * Carries out a graph handle's calls against the server's gharial routes and wraps the collections
 * they name in handles. Lookups fetch the current edge definitions or vertex collection names on
 * each call and search them here, so they never answer from the record the handle was made from.
 * Creating calls send the change first and build the collection handle only once the server has
 * accepted it. Errors raised in these methods pass through ApplyWithStack, while those coming back
 * from Call or another method of the handle are handed on as they are.
 */
#include "quorvex/graph.h"

#include "platform/url/escape.h"
#include "quorvex/call.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/edge_collection.h"
#include "quorvex/graph_handle.h"
#include "quorvex/path.h"
#include "quorvex/vertex_collection.h"

namespace vivodareze::quorvex {
namespace {

// The part of the vertex route's answer that ReadVertexCollections keeps: names only, without
// constraints.
struct VertexCollectionList {
  std::vector<std::string> Collections;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("collections", &VertexCollectionList::Collections));
  }
};

// The body of CreateVertexCollection: the name only when given.
struct VertexCollectionBody {
  std::string Collection;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("collection", &VertexCollectionBody::Collection, record::kOmitEmpty));
  }
};

// The body of CreateVertexCollectionWithOptions: the options always.
struct VertexCollectionWithOptionsBody {
  std::string Collection;
  CreateVertexCollectionOptions Options;
  static constexpr auto Fields() {
    using R = VertexCollectionWithOptionsBody;
    return record::Table(record::MakeField("collection", &R::Collection, record::kOmitEmpty),
                         record::MakeField("options", &R::Options));
  }
};

// Unset constraint lists are copied as unset, not as empty lists, so they go out as null. Options
// stay empty here; a caller that has some adds them afterwards.
EdgeDefinition DefinitionOf(std::string_view collection, const VertexConstraints& constraints) {
  EdgeDefinition d;
  d.Collection = std::string(collection);
  d.To = constraints.To;
  d.From = constraints.From;
  return d;
}

// The initializer is positional and VertexConstraints declares From before To, the reverse of
// EdgeDefinition. Both have the same type, so a swap would compile and silently turn the edges'
// direction round.
VertexConstraints ConstraintsOf(const EdgeDefinition& d) { return VertexConstraints{d.From, d.To}; }

// What a name the graph does not hold answers: IsNotFound holds for it.
Error NotFound() { return NewSorvelError(404, 0, "not found"); }

}  // namespace

namespace graph_internal {

// The two names are escaped one by one before joining, so a slash inside a name cannot split it
// into two segments. The result is already escaped: callers append further segments to it and must
// escape only what they add.
std::string GraphHandle::RelPath() const {
  return JoinPath({"_db", url::PathEscape(db_->Name()), "_api", "gharial", url::PathEscape(input_.Name)});
}

// A null body sends none, and an empty Target means the answer's content is not wanted. Remove is
// the one caller here that sets the options flag, which lets the context's request options reach
// the route.
Result<void> GraphHandle::Call(const Context& ctx, std::string_view method, const std::string& path, const Body* body,
                               bool options, std::initializer_list<int> accepted, const Target& target) {
  return CallRoute(*conn_, ctx, method, path, body, options, accepted, target);
}

Result<void> GraphHandle::Remove(const Context& ctx) {
  return Call(ctx, "DELETE", RelPath(), nullptr, true, {201, 202}, Target());
}

// Reads the whole graph record and keeps only its edge definitions. The status is checked before
// the body is parsed, so an error answer is reported as such and not as a record without a "graph"
// member. The record starts from defaults, so an answer that leaves out the edge definitions gives
// an empty list.
Result<std::vector<EdgeDefinition>> GraphHandle::ReadEdgeDefinitions(const Context& ctx) {
  auto req = conn_->NewRequest("GET", RelPath());
  if (!req) return Failure(ApplyWithStack(req.error()));
  auto resp = conn_->Do(ctx, **req);
  if (!resp) return Failure(ApplyWithStack(resp.error()));
  if (auto r = (*resp)->CheckStatus({200}); !r) return Failure(ApplyWithStack(r.error()));
  GraphDefinition current;
  if (auto r = (*resp)->ParseBody("graph", TargetOf(&current)); !r) return Failure(ApplyWithStack(r.error()));
  // A member of a local is not moved implicitly on return; without std::move the list would be
  // copied.
  return std::move(current.EdgeDefinitions);
}

Result<std::vector<std::string>> GraphHandle::ReadVertexCollections(const Context& ctx) {
  VertexCollectionList list;
  auto r = Call(ctx, "GET", JoinPath({RelPath(), "vertex"}), nullptr, false, {200}, TargetOf(&list));
  if (!r) return Failure(r.error());
  return std::move(list.Collections);
}

// The first definition with this name wins, and its constraints come from the same answer as the
// match, so the pair is consistent. The collection handle receives a shared pointer to this graph,
// which requires the graph itself to be owned by a shared_ptr, as NewGraph arranges.
Result<std::pair<CollectionPtr, VertexConstraints>> GraphHandle::EdgeCollection(const Context& ctx,
                                                                                std::string_view name) {
  auto definitions = ReadEdgeDefinitions(ctx);
  if (!definitions) return Failure(definitions.error());
  for (const EdgeDefinition& d : *definitions) {
    if (d.Collection != name) continue;
    auto col = NewEdgeCollection(std::string(name), shared_from_this());
    if (!col) return Failure(ApplyWithStack(col.error()));
    return std::pair{std::move(*col), ConstraintsOf(d)};
  }
  // The request succeeded but no definition matched, so the 404 is made here and not by the
  // server.
  return Failure(ApplyWithStack(NotFound()));
}

// False means the server answered and the name was not among the definitions; a failed read is an
// error, never false.
Result<bool> GraphHandle::EdgeCollectionExists(const Context& ctx, std::string_view name) {
  auto definitions = ReadEdgeDefinitions(ctx);
  if (!definitions) return Failure(definitions.error());
  for (const EdgeDefinition& d : *definitions) {
    if (d.Collection == name) return true;
  }
  return false;
}

// Entry i of Collections belongs to entry i of Constraints, so both are pushed together. One
// handle that cannot be made fails the whole call, and no partial list is returned.
Result<EdgeCollectionList> GraphHandle::EdgeCollections(const Context& ctx) {
  auto definitions = ReadEdgeDefinitions(ctx);
  if (!definitions) return Failure(definitions.error());
  EdgeCollectionList out;
  out.Collections.reserve(definitions->size());
  out.Constraints.reserve(definitions->size());
  for (const EdgeDefinition& d : *definitions) {
    auto col = NewEdgeCollection(d.Collection, shared_from_this());
    if (!col) return Failure(ApplyWithStack(col.error()));
    out.Collections.push_back(std::move(*col));
    out.Constraints.push_back(ConstraintsOf(d));
  }
  return out;
}

// Shared by adding (POST to the edge route) and replacing (PUT to one edge collection); method and
// path decide which.
Result<void> GraphHandle::PostEdgeDefinition(const Context& ctx, std::string_view method, const std::string& path,
                                             const EdgeDefinition& definition) {
  Body body = BodyOf(definition);
  return Call(ctx, method, path, &body, false, {201, 202}, Target());
}

Result<CollectionPtr> GraphHandle::CreateEdgeCollection(const Context& ctx, std::string_view collection,
                                                        const VertexConstraints& constraints) {
  auto r = PostEdgeDefinition(ctx, "POST", JoinPath({RelPath(), "edge"}), DefinitionOf(collection, constraints));
  if (!r) return Failure(r.error());
  // From here on the server has accepted the definition. An error from making the handle therefore
  // does not mean that nothing was created.
  auto col = NewEdgeCollection(std::string(collection), shared_from_this());
  if (!col) return Failure(ApplyWithStack(col.error()));
  return col;
}

Result<CollectionPtr> GraphHandle::CreateEdgeCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                                   const VertexConstraints& constraints,
                                                                   const CreateEdgeCollectionOptions& options) {
  EdgeDefinition definition = DefinitionOf(collection, constraints);
  definition.Options.Outriders = options.Outriders;
  auto r = PostEdgeDefinition(ctx, "POST", JoinPath({RelPath(), "edge"}), definition);
  if (!r) return Failure(r.error());
  auto col = NewEdgeCollection(std::string(collection), shared_from_this());
  if (!col) return Failure(ApplyWithStack(col.error()));
  return col;
}

// The name travels twice: escaped in the path, and as it stands in the body's "collection" member.
// The definition replaces both lists, so a list left unset in constraints is sent as null and not
// left out.
Result<void> GraphHandle::SetVertexConstraints(const Context& ctx, std::string_view collection,
                                               const VertexConstraints& constraints) {
  return PostEdgeDefinition(ctx, "PUT", JoinPath({RelPath(), "edge", url::PathEscape(collection)}),
                            DefinitionOf(collection, constraints));
}

Result<CollectionPtr> GraphHandle::VertexCollection(const Context& ctx, std::string_view name) {
  auto names = ReadVertexCollections(ctx);
  if (!names) return Failure(names.error());
  for (const std::string& n : *names) {
    if (n != name) continue;
    auto col = NewVertexCollection(n, shared_from_this());
    if (!col) return Failure(ApplyWithStack(col.error()));
    return col;
  }
  return Failure(ApplyWithStack(NotFound()));
}

Result<bool> GraphHandle::VertexCollectionExists(const Context& ctx, std::string_view name) {
  auto names = ReadVertexCollections(ctx);
  if (!names) return Failure(names.error());
  for (const std::string& n : *names) {
    if (n == name) return true;
  }
  return false;
}

// Handles come back in the order of the server's list, and one failure discards those already
// made.
Result<std::vector<CollectionPtr>> GraphHandle::VertexCollections(const Context& ctx) {
  auto names = ReadVertexCollections(ctx);
  if (!names) return Failure(names.error());
  std::vector<CollectionPtr> out;
  out.reserve(names->size());
  for (const std::string& n : *names) {
    auto col = NewVertexCollection(n, shared_from_this());
    if (!col) return Failure(ApplyWithStack(col.error()));
    out.push_back(std::move(*col));
  }
  return out;
}

Result<CollectionPtr> GraphHandle::CreateVertexCollection(const Context& ctx, std::string_view collection) {
  Body body = BodyOf(VertexCollectionBody{std::string(collection)});
  auto r = Call(ctx, "POST", JoinPath({RelPath(), "vertex"}), &body, false, {201, 202}, Target());
  if (!r) return Failure(r.error());
  auto col = NewVertexCollection(std::string(collection), shared_from_this());
  if (!col) return Failure(ApplyWithStack(col.error()));
  return col;
}

// Differs from CreateVertexCollection only in the body: "options" is sent even when it holds no
// outriders.
Result<CollectionPtr> GraphHandle::CreateVertexCollectionWithOptions(const Context& ctx, std::string_view collection,
                                                                     const CreateVertexCollectionOptions& options) {
  Body body = BodyOf(VertexCollectionWithOptionsBody{std::string(collection), options});
  auto r = Call(ctx, "POST", JoinPath({RelPath(), "vertex"}), &body, false, {201, 202}, Target());
  if (!r) return Failure(r.error());
  auto col = NewVertexCollection(std::string(collection), shared_from_this());
  if (!col) return Failure(ApplyWithStack(col.error()));
  return col;
}

}  // namespace graph_internal

// Db must be checked before its connection is taken. The server is not asked whether the graph
// exists, so a wrong name shows only in later calls. The handle has to be created through
// make_shared, since its methods call shared_from_this.
Result<GraphPtr> NewGraph(GraphDefinition input, DatabasePtr db) {
  if (input.Name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (!db) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
  ConnectionPtr conn = db->Connection();
  return GraphPtr(std::make_shared<graph_internal::GraphHandle>(std::move(input), std::move(db), std::move(conn)));
}

}  // namespace vivodareze::quorvex
