// A user account of the database server and its access rights (grants) on
// databases and collections.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/record/fields.h"
#include "quorvex/connection.h"
#include "quorvex/database.h"
#include "quorvex/errors.h"
#include "quorvex/raw_object.h"

namespace vivodareze::quorvex {

// An access level: "rw", "ro", "none" ...; passed through as the server
// and the caller write it.
struct Grant : record::TextType {
  using TextType::TextType;
};
inline const Grant GrantReadWrite("rw");
inline const Grant GrantNone("none");

// One user as the user routes answer it.
struct UserData {
  std::string Name;
  bool Active = false;
  // Kept as the server encoded it; empty when the answer has none.
  record::RawJSON Extra;
  bool ChangePassword = false;
  SorvelError Error;
  static constexpr auto Fields() {
    using R = UserData;
    return record::Table(record::MakeField("user", &R::Name, record::kOmitEmpty),
                         record::MakeField("active", &R::Active, record::kOmitEmpty),
                         record::MakeField("extra", &R::Extra, record::kOmitEmpty),
                         record::MakeField("changePassword", &R::ChangePassword, record::kOmitEmpty),
                         record::MakeField("", &R::Error, record::kInline));
  }
};

// The body of CreateUser, Update and Replace. The password is sent in this
// body only and never kept or shown.
struct UserOptions {
  std::string Password;
  std::optional<bool> Active;
  std::optional<Body> Extra;
};

class User {
 public:
  virtual ~User() = default;
  // The databases the user may use, whatever the grant.
  virtual Result<std::vector<DatabasePtr>> AccessibleDatabases(const Context& ctx) = 0;
  // Decodes the user's extra data; leaves result alone when there is none.
  virtual Result<void> Extra(const Target& result) = 0;
  // "none" beside every error. A null target means all collections of all
  // databases.
  virtual ValueWithError<Grant> GetCollectionAccess(const Context& ctx, const AccessTarget* target) = 0;
  // The server's "result" unchanged; "none" beside every error. The context
  // options are applied (WithConfigured asks for configured rights).
  virtual ValueWithError<Grant> GetDatabaseAccess(const Context& ctx, const Database* db) = 0;
  virtual Result<void> GrantReadWriteAccess(const Context& ctx, const Database* db) = 0;
  virtual bool IsActive() const = 0;
  virtual bool IsPasswordChangeNeeded() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Remove(const Context& ctx) = 0;
  virtual Result<void> RemoveCollectionAccess(const Context& ctx, const AccessTarget* target) = 0;
  virtual Result<void> RemoveDatabaseAccess(const Context& ctx, const Database* db) = 0;
  virtual Result<void> Replace(const Context& ctx, const UserOptions& options) = 0;
  virtual Result<void> RevokeAccess(const Context& ctx, const Database* db) = 0;
  virtual Result<void> SetCollectionAccess(const Context& ctx, const AccessTarget* target, const Grant& grant) = 0;
  virtual Result<void> SetDatabaseAccess(const Context& ctx, const Database* db, const Grant& grant) = 0;
  virtual Result<void> Update(const Context& ctx, const UserOptions& options) = 0;
};
using UserPtr = std::shared_ptr<User>;

// "data.Name is empty" / "conn is nil".
Result<UserPtr> NewUser(UserData data, ConnectionPtr conn);

// The JSON body of UserOptions, with "user" after the options' members
// when a name is given (also an empty one).
Result<std::string> UserOptionsJSON(const UserOptions& options, std::optional<std::string_view> name = std::nullopt);

}  // namespace vivodareze::quorvex
