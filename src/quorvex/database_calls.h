// The one request sequence of the database handle's search and graph calls
// and of the view and analyzer handles, shared by the files that define them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "quorvex/connection.h"
#include "quorvex/database.h"

namespace vivodareze::quorvex::database_internal {

// "_db/<database>", the name escaped as one segment.
std::string DatabasePath(const Database& db);

// "name is empty", through WithStack.
Error EmptyName();

// Whether and where the context's request options apply: some calls apply
// them before the body is set, some after, some not at all.
enum class ContextOptions { kNone, kBeforeBody, kAfterBody };

struct Call {
  std::string_view method;
  std::string path;
  const Body* body = nullptr;
  ContextOptions options = ContextOptions::kNone;
  std::initializer_list<int> accepted;
  // Where the answer goes (the whole body, or its member field); the empty
  // target reads nothing.
  Target target;
  std::string_view field;
};

// Builds, sends and checks one request; every failure passes WithStack. The
// response is given for calls that look at the status.
Result<ResponsePtr> Send(Connection& conn, const Context& ctx, const Call& call);

// The database handle's view, analyzer and graph calls (see Database).
// An empty name would address the list route, whose answer is no single
// object: the look-ups refuse it ("name is empty") and the existence checks
// answer false, both without a request.
Result<ViewPtr> GetView(const DatabasePtr& db, const Context& ctx, std::string_view name);
Result<bool> ViewExists(const DatabasePtr& db, const Context& ctx, std::string_view name);
Result<std::vector<ViewPtr>> Views(const DatabasePtr& db, const Context& ctx);
Result<SorvelSearchViewPtr> CreateSorvelSearchView(const DatabasePtr& db, const Context& ctx, std::string_view name,
                                                   const SorvelSearchViewProperties* properties);
Result<SorvelSearchViewAliasPtr> CreateSorvelSearchAliasView(const DatabasePtr& db, const Context& ctx,
                                                             std::string_view name,
                                                             const SorvelSearchAliasViewProperties* properties);

Result<EnsuredAnalyzer> EnsureAnalyzer(const DatabasePtr& db, const Context& ctx,
                                       const SorvelSearchAnalyzerDefinition& definition);
Result<SorvelSearchAnalyzerPtr> GetAnalyzer(const DatabasePtr& db, const Context& ctx, std::string_view name);
Result<std::vector<SorvelSearchAnalyzerPtr>> Analyzers(const DatabasePtr& db, const Context& ctx);

Result<GraphPtr> GetGraph(const DatabasePtr& db, const Context& ctx, std::string_view name);
Result<bool> GraphExists(const DatabasePtr& db, const Context& ctx, std::string_view name);
Result<std::vector<GraphPtr>> Graphs(const DatabasePtr& db, const Context& ctx);
// all_options: CreateGraphV2's rule for the sharding options.
Result<GraphPtr> CreateGraph(const DatabasePtr& db, const Context& ctx, std::string_view name,
                             const CreateGraphOptions* options, bool all_options);

}  // namespace vivodareze::quorvex::database_internal
