// Users and their access grants, as the users interface of a coordinator
// keeps them; passwords go to the authenticator so Basic credentials work.
// As in a real cluster, every user is also a document of the "_users"
// collection of "_system" (written on each change, so the collection's shard
// and its WAL carry the users), and a reload of the user data rebuilds the
// users from those documents.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster-emulator/auth.h"
#include "cluster-emulator/tree.h"

namespace vivodareze::emulator {

class Routes;

// Where the user documents are kept.
struct UserDocuments {
  std::function<void(const std::string& key, const std::string& document)> write;
  std::function<void(const std::string& key)> remove;
  std::function<std::vector<std::string>()> read;
};

class UserStore {
 public:
  UserStore(Authenticator& auth, std::function<std::vector<std::string>()> databases);

  // From now on every change is written as a document; writes the documents
  // of the users known so far.
  void UseDocuments(UserDocuments documents);
  // Takes the users, their grants and their passwords from the documents
  // (users without a document are gone).
  void Reload();
  // The key of a user's document.
  static std::string DocumentKey(const std::string& user);

  // {"user","passwd","active","extra"}.
  std::pair<int, std::string> Create(std::string_view body);
  std::pair<int, std::string> List();
  std::pair<int, std::string> Get(const std::string& user);
  std::pair<int, std::string> Update(const std::string& user, std::string_view body, bool replace);
  std::pair<int, std::string> Remove(const std::string& user);
  // Grants on a database ("*" for all) or a collection of it.
  std::pair<int, std::string> Grant(const std::string& user, const std::string& db, const std::string& coll,
                                    std::string_view body);
  std::pair<int, std::string> Revoke(const std::string& user, const std::string& db, const std::string& coll);
  std::pair<int, std::string> Access(const std::string& user, const std::string& db, const std::string& coll);
  std::pair<int, std::string> AccessList(const std::string& user, bool full, bool configured);
  // The users a database creation names get "rw" on it.
  void DatabaseCreated(std::string_view body);

 private:
  struct User {
    bool active = true;
    Node extra = Node::Object();
    std::map<std::string, std::string> grants;                             // db -> level
    std::map<std::string, std::map<std::string, std::string>> coll_grants;  // db -> coll -> level
  };
  std::string UserJSON(const std::string& name, const User& u) const;
  std::string LevelLocked(const User& u, const std::string& db, const std::string& coll) const;
  void PersistLocked(const std::string& name);
  void UnpersistLocked(const std::string& name);

  Authenticator& auth_;
  std::function<std::vector<std::string>()> databases_;
  std::mutex mu_;
  std::map<std::string, User> users_;
  std::optional<UserDocuments> documents_;
};

void AddUserRoutes(Routes& routes, UserStore& users);

}  // namespace vivodareze::emulator
