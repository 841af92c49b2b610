// The database handle's view calls.
#include <utility>

#include "platform/url/escape.h"
#include "quorvex/codec.h"
#include "quorvex/database_calls.h"
#include "quorvex/path.h"
#include "quorvex/view.h"

namespace vivodareze::quorvex::database_internal {
namespace {

// One view as the server lists it.
struct ViewInfo {
  std::string Name;
  ViewType Type;
  quorvex::SorvelID SorvelID;
  SorvelError Error;
  // The id and error fields are inlined, so they are read from the same level as "name" and
  // "type". The same record serves a single look-up and each element of the list.
  static constexpr auto Fields() {
    using R = ViewInfo;
    using record::kInline;
    using record::MakeField;
    return record::Table(MakeField("name", &R::Name), MakeField("type", &R::Type, record::kOmitEmpty),
                      MakeField("", &R::SorvelID, kInline), MakeField("", &R::Error, kInline));
  }
};

struct ViewList {
  std::vector<ViewInfo> Result;
  static constexpr auto Fields() { return record::Table(record::MakeField("result", &ViewList::Result, record::kOmitEmpty)); }
};

// The create bodies: the caller's name and the fixed type at the top, then
// the properties. The properties' own "name" and "type" give way to them, so
// that each key is sent once.
template <class Properties>
struct CreateViewBody {
  std::string Name;
  ViewType Type;
  Properties Props;
  // The properties are inlined last, so their fields stand beside "name" and "type" instead of in
  // an object of their own.
  static constexpr auto Fields() {
    using R = CreateViewBody;
    using record::MakeField;
    return record::Table(MakeField("name", &R::Name), MakeField("type", &R::Type),
                      MakeField("", &R::Props, record::kInline));
  }
};

// Works on a copy of the caller's properties, or on default ones when the pointer is null, so the
// clearing below leaves the caller's record as it was. The pointer's type picks the record even
// when the pointer is null.
template <class Properties>
Body CreateBody(std::string_view name, const ViewType& type, const Properties* properties) {
  CreateViewBody<Properties> body{std::string(name), type, properties ? *properties : Properties{}};
  // Without this the inlined properties could bring a second "name" and "type". For example, a
  // call for "v" with properties named "w" must send "v" alone.
  body.Props.SorvelSearchViewBase.Name.clear();
  body.Props.SorvelSearchViewBase.Type = ViewType();
  return BodyOf(std::move(body));
}

std::string ViewsPath(const Database& db) { return JoinPath({DatabasePath(db), "_api/view"}); }

// Sends the body and accepts 201 alone. No target is given, so the answer is not read: the handle
// is made from the name and type that the caller asked for.
Result<ViewPtr> CreateView(const DatabasePtr& db, const Context& ctx, std::string_view name, const ViewType& type,
                           const Body& body) {
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "POST", .path = ViewsPath(*db), .body = &body, .options = ContextOptions::kAfterBody,
                     .accepted = {201}});
  if (!r) return Failure(r.error());
  return NewView(std::string(name), type, db);
}

}  // namespace

// The handle keeps the name that was asked for; just the type is taken from the answer.
Result<ViewPtr> GetView(const DatabasePtr& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return Failure(EmptyName());
  ViewInfo info;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = JoinPath({ViewsPath(*db), url::PathEscape(name)}),
                     .options = ContextOptions::kAfterBody, .accepted = {200}, .target = TargetOf(&info)});
  if (!r) return Failure(r.error());
  return NewView(std::string(name), info.Type, db);
}

// No target is given, because the status decides: 200 is true, "not found" is false, and other
// failures are returned as errors instead of being read as absence.
Result<bool> ViewExists(const DatabasePtr& db, const Context& ctx, std::string_view name) {
  if (name.empty()) return false;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = JoinPath({ViewsPath(*db), url::PathEscape(name)}),
                     .options = ContextOptions::kAfterBody, .accepted = {200}});
  if (r) return true;
  if (IsNotFound(r.error())) return false;
  return Failure(r.error());
}

Result<std::vector<ViewPtr>> Views(const DatabasePtr& db, const Context& ctx) {
  ViewList list;
  auto r = Send(*db->Connection(), ctx,
                Call{.method = "GET", .path = ViewsPath(*db), .options = ContextOptions::kAfterBody,
                     .accepted = {200}, .target = TargetOf(&list)});
  if (!r) return Failure(r.error());
  std::vector<ViewPtr> views;
  views.reserve(list.Result.size());
  // Here both name and type come from the answer, moved out of the local list. The first view that
  // NewView refuses fails the whole call, so a caller never gets a shortened list.
  for (auto& info : list.Result) {
    auto v = NewView(std::move(info.Name), std::move(info.Type), db);
    if (!v) return Failure(v.error());
    views.push_back(std::move(*v));
  }
  return views;
}

Result<SorvelSearchViewPtr> CreateSorvelSearchView(const DatabasePtr& db, const Context& ctx, std::string_view name,
                                                   const SorvelSearchViewProperties* properties) {
  // The temporary body lives until CreateView returns, which is long enough for the pointer that
  // Call keeps to it.
  auto v = CreateView(db, ctx, name, ViewTypeSorvelSearch, CreateBody(name, ViewTypeSorvelSearch, properties));
  if (!v) return Failure(v.error());
  // CreateView gives a general view handle, and this turns it into the typed one. By then the
  // server has answered 201, so an error from this step does not mean that the view was not
  // created.
  return (*v)->SorvelSearchView();
}

Result<SorvelSearchViewAliasPtr> CreateSorvelSearchAliasView(const DatabasePtr& db, const Context& ctx,
                                                             std::string_view name,
                                                             const SorvelSearchAliasViewProperties* properties) {
  // Same path as the plain search view; the alias type and the alias properties record make the
  // difference.
  auto v = CreateView(db, ctx, name, ViewTypeSorvelSearchAlias,
                      CreateBody(name, ViewTypeSorvelSearchAlias, properties));
  if (!v) return Failure(v.error());
  return (*v)->SorvelSearchViewAlias();
}

}  // namespace vivodareze::quorvex::database_internal
