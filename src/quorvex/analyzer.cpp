/*
 * Implements the handle of one analyzer over a copy of its definition and a shared pointer to its
 * database. The getters answer from that copy without a request. Remove is the one call that
 * reaches the server, through the database's connection, and it addresses the analyzer by the
 * short name that Name cuts from the full one.
 */
#include "quorvex/analyzer.h"

#include <utility>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/database.h"
#include "quorvex/database_calls.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

using database_internal::Call;
using database_internal::ContextOptions;

// With force unset the member is left out and the body is "{}"; otherwise it is {"force":true}.
struct RemoveBody {
  bool Force = false;
  static constexpr auto Fields() {
    return record::Table(record::MakeField("force", &RemoveBody::Force, record::kOmitEmpty));
  }
};

class AnalyzerHandle final : public SorvelSearchAnalyzer {
 public:
  AnalyzerHandle(SorvelSearchAnalyzerDefinition definition, DatabasePtr db)
      : definition_(std::move(definition)), db_(std::move(db)) {}

  DatabasePtr Database() const override { return db_; }
  SorvelSearchAnalyzerDefinition Definition() const override { return definition_; }
  SorvelSearchAnalyzerProperties Properties() const override { return definition_.Properties; }
  SorvelSearchAnalyzerType Type() const override { return definition_.Type; }
  std::string UniqueName() const override { return definition_.Name; }

  std::string Name() const override {
    // Searches from the end and skips the two colons: in "a::b::c" the last separator is at 4, so
    // the name starts at 6 and is "c". A name that ends in "::" gives an empty string.
    size_t sep = definition_.Name.rfind("::");
    return sep == std::string::npos ? definition_.Name : definition_.Name.substr(sep + 2);
  }

  // The name is escaped as one path segment although the server's names
  // need no escaping: a name holding "/" or ".." must not reach other routes.
  Result<void> Remove(const Context& ctx, bool force) override {
    // Has to come first, since the connection and the path below are both taken from the database.
    if (!db_) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
    // An empty short name would address the list route.
    if (Name().empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
    ConnectionPtr conn = db_->Connection();
    Body body = BodyOf(RemoveBody{force});
    // Receives the server's answer and is then dropped; the handle's own definition stays readable
    // after the removal.
    SorvelSearchAnalyzerDefinition answered;
    auto r = database_internal::Send(
        *conn, ctx,
        Call{.method = "DELETE",
             .path = JoinPath({database_internal::DatabasePath(*db_), "_api/analyzer", url::PathEscape(Name())}),
             .body = &body,
             .options = ContextOptions::kBeforeBody,
             .accepted = {200},
             .target = TargetOf(&answered)});
    if (!r) return Failure(r.error());
    return Ok();
  }

 private:
  SorvelSearchAnalyzerDefinition definition_;
  DatabasePtr db_;
};

}  // namespace

SorvelSearchAnalyzerPtr NewAnalyzer(SorvelSearchAnalyzerDefinition definition, DatabasePtr db) {
  return std::make_shared<AnalyzerHandle>(std::move(definition), std::move(db));
}

}  // namespace vivodareze::quorvex
