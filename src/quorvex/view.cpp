/*
 * Implements view handles: one shared core does removal, renaming and conversion, and two typed
 * forms add reading and writing of properties. NewView gives the plain form whatever the type; a
 * caller turns it into a typed form, which checks the type locally and copies the state. Calls to
 * the server go through Send with a path built from the handle's current name, and only status 200
 * is accepted. Since each handle owns its state, a rename changes just the handle it was called
 * on.
 */
#include "quorvex/view.h"

#include <utility>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/database.h"
#include "quorvex/database_calls.h"
#include "quorvex/errors.h"
#include "quorvex/path.h"

namespace vivodareze::quorvex {
namespace {

using database_internal::Call;
using database_internal::ContextOptions;
using database_internal::Send;

struct RenameBody {
  std::string Name;
  static constexpr auto Fields() { return record::Table(record::MakeField("name", &RenameBody::Name)); }
};

// What every form of a handle holds. Typed forms take a copy, so a rename
// through one handle leaves the others as they were.
struct ViewState {
  std::string name;
  ViewType type;
  DatabasePtr db;
  ConnectionPtr conn;
};

// Made locally, without a request: it has the shape of a server error with code 409 and error
// number 0, and names both the wanted and the actual type.
Error WrongType(std::string_view wanted, const ViewType& got) {
  return ApplyWithStack(NewSorvelError(409, 0, fmt::format("Type must be '{}', got '{}'", wanted, got.value)));
}

// The interface is a parameter so that the plain, search and alias forms share this code while
// each derives from its own interface. Inside the class the conversion methods hide the interfaces
// of the same name, which is why the derived classes write quorvex:: before them.
template <class Interface>
class ViewCore : public Interface {
 public:
  explicit ViewCore(ViewState state) : s_(std::move(state)) {}

  // Both conversions are defined further down, because they create SearchView and AliasView, which
  // derive from this template and must be complete first.
  Result<SorvelSearchViewPtr> SorvelSearchView() const override;
  Result<SorvelSearchViewAliasPtr> SorvelSearchViewAlias() const override;
  DatabasePtr Database() const override { return s_.db; }
  std::string Name() const override { return s_.name; }
  ViewType Type() const override { return s_.type; }

  // The handle keeps its name and state after a removal, so later calls still address the same
  // path.
  Result<void> Remove(const Context& ctx) override {
    auto r = Send(*s_.conn, ctx, Call{.method = "DELETE", .path = RelPath(), .options = ContextOptions::kAfterBody,
                                      .accepted = {200}});
    if (!r) return Failure(r.error());
    return Ok();
  }

  Result<void> Rename(const Context& ctx, std::string_view new_name) override {
    if (new_name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("newName is empty")));
    Body body = BodyOf(RenameBody{std::string(new_name)});
    auto r = Send(*s_.conn, ctx,
                  Call{.method = "PUT", .path = JoinPath({RelPath(), "rename"}), .body = &body,
                       .options = ContextOptions::kAfterBody, .accepted = {200}});
    if (!r) return Failure(r.error());
    // Changes only after the server accepted the rename; on failure the old name stays and the
    // handle goes on working with it. Paths are built anew for each call, so the next one uses the
    // new name.
    s_.name = std::string(new_name);
    return Ok();
  }

 protected:
  // "_db/<database>/_api/view/<view>", each name one escaped segment.
  std::string RelPath() const {
    return JoinPath({database_internal::DatabasePath(*s_.db), "_api/view", url::PathEscape(s_.name)});
  }
  std::string PropertiesPath() const { return JoinPath({RelPath(), "properties"}); }

  // Owned by value; the conversions copy it into the new handle, which shares the database and
  // connection but not the name.
  ViewState s_;
};

class PlainView final : public ViewCore<View> {
 public:
  using ViewCore::ViewCore;
};

class SearchView final : public ViewCore<quorvex::SorvelSearchView> {
 public:
  using ViewCore::ViewCore;

  Result<SorvelSearchViewProperties> Properties(const Context& ctx) override {
    SorvelSearchViewProperties props;
    auto r = Send(*s_.conn, ctx,
                  Call{.method = "GET", .path = PropertiesPath(), .options = ContextOptions::kAfterBody,
                       .accepted = {200}, .target = TargetOf(&props)});
    // A failed request answers only its error; props is returned on success alone.
    if (!r) return Failure(r.error());
    return props;
  }

  // Checks the status and does not decode the answer, so a caller who wants the stored properties
  // has to call Properties afterwards.
  Result<void> SetProperties(const Context& ctx, const SorvelSearchViewProperties& properties) override {
    Body body = BodyOf(properties);
    auto r = Send(*s_.conn, ctx,
                  Call{.method = "PUT", .path = PropertiesPath(), .body = &body,
                       .options = ContextOptions::kAfterBody, .accepted = {200}});
    if (!r) return Failure(r.error());
    return Ok();
  }
};

class AliasView final : public ViewCore<quorvex::SorvelSearchViewAlias> {
 public:
  using ViewCore::ViewCore;

  Result<SorvelSearchAliasViewProperties> Properties(const Context& ctx) override {
    SorvelSearchAliasViewProperties props;
    auto r = Send(*s_.conn, ctx,
                  Call{.method = "GET", .path = PropertiesPath(), .options = ContextOptions::kAfterBody,
                       .accepted = {200}, .target = TargetOf(&props)});
    if (!r) return Failure(r.error());
    return props;
  }

  // Unlike the search form, this decodes the server's answer to the PUT and returns it. It goes
  // into a separate object, so the caller's properties stay as they were.
  Result<SorvelSearchAliasViewProperties> SetProperties(const Context& ctx,
                                                        const SorvelSearchAliasViewProperties& properties) override {
    Body body = BodyOf(properties);
    SorvelSearchAliasViewProperties answered;
    auto r = Send(*s_.conn, ctx,
                  Call{.method = "PUT", .path = PropertiesPath(), .body = &body,
                       .options = ContextOptions::kAfterBody, .accepted = {200}, .target = TargetOf(&answered)});
    if (!r) return Failure(r.error());
    return answered;
  }
};

// The type must match exactly: "SorvelSearch" is not a search view.
template <class Interface>
Result<SorvelSearchViewPtr> ViewCore<Interface>::SorvelSearchView() const {
  if (s_.type != ViewTypeSorvelSearch) return Failure(WrongType(ViewTypeSorvelSearch.value, s_.type));
  return SorvelSearchViewPtr(std::make_shared<SearchView>(s_));
}

template <class Interface>
Result<SorvelSearchViewAliasPtr> ViewCore<Interface>::SorvelSearchViewAlias() const {
  if (s_.type != ViewTypeSorvelSearchAlias) return Failure(WrongType(ViewTypeSorvelSearchAlias.value, s_.type));
  return SorvelSearchViewAliasPtr(std::make_shared<AliasView>(s_));
}

}  // namespace

// Makes no request, so a view that does not exist is noticed only by a later call. The name is
// tested first, then the type, then the database.
Result<ViewPtr> NewView(std::string name, ViewType type, DatabasePtr db) {
  if (name.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("name is empty")));
  if (type.empty()) return Failure(ApplyWithStack(NewInvalidArgumentError("viewType is empty")));
  if (!db) return Failure(ApplyWithStack(NewInvalidArgumentError("db is nil")));
  // Fetched while db is still held, since db is moved into the state on the next line.
  ConnectionPtr conn = db->Connection();
  return ViewPtr(std::make_shared<PlainView>(ViewState{std::move(name), std::move(type), std::move(db), std::move(conn)}));
}

}  // namespace vivodareze::quorvex
