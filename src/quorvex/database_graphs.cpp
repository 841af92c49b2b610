// The database handle's named-graph calls.
#include <utility>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/database_calls.h"
#include "quorvex/graph.h"
#include "quorvex/graph_options.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::database_internal {
namespace {

// The graph records bring their own JSON (their replication factor has a
// wire form of its own), so the list keeps each element's text.
struct GraphList {
  std::vector<record::RawJSON> Graphs;
  static constexpr auto Fields() { return record::Table(record::MakeField("graphs", &GraphList::Graphs, record::kOmitEmpty)); }
};

std::string GraphsPath(const Database& db) { return JoinPath({DatabasePath(db), "_api/gharial"}); }

// Shared by look-up and creation, whose answers both hold the graph under "graph". Target and
// field are set here, so callers give just the method, path, body and accepted statuses.
Result<GraphPtr> GraphOfAnswer(const DatabasePtr& db, const Context& ctx, const Call& call) {
  GraphDefinition definition;
  // The copy still points to the caller's body and to the caller's array of accepted statuses.
  // Both last until this function returns, because the caller builds its Call within the same full
  // expression.
  Call c = call;
  c.target = TargetOf(&definition);
  c.field = "graph";
  auto r = Send(*db->Connection(), ctx, c);
  if (!r) return Failure(r.error());
  return NewGraph(std::move(definition), db);
}

}  // namespace

Result<GraphPtr> GetGraph(const DatabasePtr& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return Failure(EmptyName());
  return GraphOfAnswer(db, ctx, Call{.method = "GET", .path = JoinPath({GraphsPath(*db), url::PathEscape(name)}),
                                     .accepted = {200}});
}

// A status of 200 means true and "not found" means false. Anything else, such as a 500, stays an
// error, so that a failing server is not taken for a missing graph.
Result<bool> GraphExists(const DatabasePtr& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return false;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = JoinPath({GraphsPath(*db), url::PathEscape(name)}), .accepted = {200}});
  if (r) return true;
  if (IsNotFound(r.error())) return false;
  return Failure(r.error());
}

Result<std::vector<GraphPtr>> Graphs(const DatabasePtr& db, const Context& ctx) {
  GraphList list;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = GraphsPath(*db), .accepted = {200}, .target = TargetOf(&list)});
  if (!r) return Failure(r.error());
  std::vector<GraphPtr> graphs;
  graphs.reserve(list.Graphs.size());
  for (const auto& raw : list.Graphs) {
    GraphDefinition definition;
    // An element without text is not decoded, and NewGraph then gets a default definition.
    if (!raw.empty()) {
      if (auto d = definition.UnmarshalJSON(raw.text); !d) return Failure(ApplyWithStack(d.error()));
    }
    auto g = NewGraph(std::move(definition), db);
    // One element that cannot be decoded or made into a handle fails the whole list; the graphs
    // gathered before it are dropped.
    if (!g) return Failure(g.error());
    graphs.push_back(std::move(*g));
  }
  return graphs;
}

Result<GraphPtr> CreateGraph(const DatabasePtr& db, const Context& ctx, std::string_view name,
                             const CreateGraphOptions* options, bool all_options) {
  // The name travels in the body, so the path is the plain list route and needs no escaping. With
  // all_options false, options that have a replication factor of 2 but no shard count send the
  // name alone; with true the factor is sent too.
  Body body = graph_options_internal::CreateGraphBody(name, options, all_options);
  return GraphOfAnswer(db, ctx, Call{.method = "POST", .path = GraphsPath(*db), .body = &body,
                                     .accepted = {201, 202}});
}

}  // namespace vivodareze::quorvex::database_internal
