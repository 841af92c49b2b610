// The database handle's analyzer calls.
#include <utility>

#include "platform/url/escape.h"
#include "quorvex/analyzer.h"
#include "quorvex/codec.h"
#include "quorvex/database_calls.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex::database_internal {
namespace {

// The elements sit under "result". The error fields have no key of their own: they are inlined, so
// they are read from the top level of the same object.
struct AnalyzerList {
  std::vector<SorvelSearchAnalyzerDefinition> Analyzer;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = AnalyzerList;
    return record::Table(record::MakeField("result", &R::Analyzer, record::kOmitEmpty),
                      record::MakeField("", &R::Error, record::kInline));
  }
};

std::string AnalyzersPath(const Database& db) { return JoinPath({DatabasePath(db), "_api/analyzer"}); }

}  // namespace

// The flag in the result comes from the status alone: 200 gives true and 201 gives false. Other
// statuses never get that far, since Send turns them into errors.
Result<EnsuredAnalyzer> EnsureAnalyzer(const DatabasePtr& db, const Context& ctx,
                                       const SorvelSearchAnalyzerDefinition& definition) {
  // Call holds a plain pointer to the body, so the body needs a name here and must live until Send
  // returns.
  Body body = BodyOf(definition);
  SorvelSearchAnalyzerDefinition answered;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "POST", .path = AnalyzersPath(*db), .body = &body,
                     .options = ContextOptions::kBeforeBody, .accepted = {201, 200}, .target = TargetOf(&answered)});
  if (!r) return Failure(r.error());
  return EnsuredAnalyzer{(*r)->StatusCode() == 200, NewAnalyzer(std::move(answered), db)};
}

// The name is escaped as one path segment ("::" passes unchanged), so that a
// name holding "/" or ".." cannot address another route.
Result<SorvelSearchAnalyzerPtr> GetAnalyzer(const DatabasePtr& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return Failure(EmptyName());
  SorvelSearchAnalyzerDefinition answered;
  // A GET has no body, so kAfterBody simply means that the context's settings go onto the request
  // before it is sent.
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = JoinPath({AnalyzersPath(*db), url::PathEscape(name)}),
                     .options = ContextOptions::kAfterBody, .accepted = {200}, .target = TargetOf(&answered)});
  // Send has already put the error through WithStack, so it is passed on as it is.
  if (!r) return Failure(r.error());
  return NewAnalyzer(std::move(answered), db);
}

Result<std::vector<SorvelSearchAnalyzerPtr>> Analyzers(const DatabasePtr& db, const Context& ctx) {
  AnalyzerList list;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = AnalyzersPath(*db), .options = ContextOptions::kAfterBody,
                     .accepted = {200}, .target = TargetOf(&list)});
  if (!r) return Failure(r.error());
  std::vector<SorvelSearchAnalyzerPtr> analyzers;
  // The definitions are moved out of the local list, and every handle shares the same database
  // pointer. An empty list gives an empty vector, not an error.
  analyzers.reserve(list.Analyzer.size());
  for (auto& definition : list.Analyzer) analyzers.push_back(NewAnalyzer(std::move(definition), db));
  return analyzers;
}

}  // namespace vivodareze::quorvex::database_internal
