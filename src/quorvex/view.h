// View handles: a named view of one database, and its two typed forms, the
// search view and the search-alias view, which add reading and changing the
// view's properties.
//
// A handle holds the name and type it was made with; only a successful
// Rename changes the name, and only in the handle it was called on (a typed
// handle is an independent copy). Rename changes the handle in place, so a
// handle being renamed must not be used by another thread meanwhile.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/context.h"
#include "platform/runtime/error.h"
#include "quorvex/search_records.h"
#include "quorvex/view_type.h"

namespace vivodareze::quorvex {

class Database;
using DatabasePtr = std::shared_ptr<Database>;
class View;
class SorvelSearchView;
class SorvelSearchViewAlias;
using ViewPtr = std::shared_ptr<View>;
using SorvelSearchViewPtr = std::shared_ptr<SorvelSearchView>;
using SorvelSearchViewAliasPtr = std::shared_ptr<SorvelSearchViewAlias>;

class View {
 public:
  virtual ~View() = default;
  // The typed form (no request): a copy of this handle when its type is
  // exactly "sorvelsearch" (or "search-alias"), else a 409 SorvelError "Type
  // must be '<wanted>', got '<type>'". A typed handle answers these too; as
  // the typed interfaces share their names, call them through View there.
  virtual Result<SorvelSearchViewPtr> SorvelSearchView() const = 0;
  virtual Result<SorvelSearchViewAliasPtr> SorvelSearchViewAlias() const = 0;
  virtual DatabasePtr Database() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Remove(const Context& ctx) = 0;
  // An empty new name is refused before any request; the handle takes the
  // new name only when the server accepted it.
  virtual Result<void> Rename(const Context& ctx, std::string_view new_name) = 0;
  virtual ViewType Type() const = 0;
};

class SorvelSearchView : public View {
 public:
  virtual Result<SorvelSearchViewProperties> Properties(const Context& ctx) = 0;
  // The server's reply is not read.
  virtual Result<void> SetProperties(const Context& ctx, const SorvelSearchViewProperties& properties) = 0;
};

class SorvelSearchViewAlias : public View {
 public:
  virtual Result<SorvelSearchAliasViewProperties> Properties(const Context& ctx) = 0;
  // The properties of the server's reply.
  virtual Result<SorvelSearchAliasViewProperties> SetProperties(const Context& ctx,
                                                                const SorvelSearchAliasViewProperties& properties) = 0;
};

// "name is empty", "viewType is empty", "db is nil", checked in that order.
// The handle sends through the database's connection.
Result<ViewPtr> NewView(std::string name, ViewType type, DatabasePtr db);

}  // namespace vivodareze::quorvex
