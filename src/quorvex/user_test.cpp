/*
 * Checks the user handle, and the client's user calls, against a scripted connection. Each test
 * pushes the answers first, makes the calls, then compares the method, path, query and body of the
 * requests kept in sent. Answers are used up in the order they were pushed, so each push must
 * stand before the call it is meant for. The state left in the handle after good and failed calls
 * is checked as well.
 */
#include "quorvex/user.h"

#include <gtest/gtest.h>

#include "quorvex/client.h"
#include "quorvex/collection.h"
#include "quorvex/codec.h"
#include "quorvex/context_options.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// The handles share one connection, so every request lands in the same sent list. The default name
// holds a slash to show that it is escaped inside a path.
struct UserFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  UserPtr user(std::string name = "a/b") { return *NewUser(UserData{name, true, {}, false, {}}, conn); }
  DatabasePtr db(std::string name) { return *NewDatabase(std::move(name), conn); }
};

TEST(UserTest, AccessPathsAndBodies) {
  UserFixture f;
  auto d = f.db("d");
  auto c = *NewCollection("c", d);
  auto u = f.user();
  Context ctx = Context::Background();
  // One answer more than the seven requests below need.
  for (int i = 0; i < 8; ++i) f.conn->Push({200, "{}"});
  // The null database must come out as the escaped wildcard %2A.
  ASSERT_TRUE(u->SetDatabaseAccess(ctx, nullptr, Grant("ro")).has_value());
  // A database given as a collection target means all its collections, hence the path ending in
  // d/%2A; the database call below ends in plain d.
  ASSERT_TRUE(u->SetCollectionAccess(ctx, d.get(), Grant("rw")).has_value());
  ASSERT_TRUE(u->SetCollectionAccess(ctx, c.get(), Grant("none")).has_value());
  ASSERT_TRUE(u->GrantReadWriteAccess(ctx, d.get()).has_value());
  ASSERT_TRUE(u->RevokeAccess(ctx, d.get()).has_value());
  ASSERT_TRUE(u->RemoveDatabaseAccess(ctx, d.get()).has_value());
  ASSERT_TRUE(u->RemoveCollectionAccess(ctx, nullptr).has_value());
  struct Want {
    const char* method;
    const char* path;
    const char* body;
  } want[] = {
      {"PUT", "_api/user/a%2Fb/database/%2A", R"({"grant":"ro"})"},
      {"PUT", "_api/user/a%2Fb/database/d/%2A", R"({"grant":"rw"})"},
      {"PUT", "_api/user/a%2Fb/database/d/c", R"({"grant":"none"})"},
      {"PUT", "_api/user/a%2Fb/database/d", R"({"grant":"rw"})"},
      {"PUT", "_api/user/a%2Fb/database/d", R"({"grant":"none"})"},
      {"DELETE", "_api/user/a%2Fb/database/d", nullptr},
      {"DELETE", "_api/user/a%2Fb/database/%2A/%2A", nullptr},
  };
  // Must hold before the loop, which indexes sent by the rows of want. Row i describes the i-th
  // call above, so the two lists have to stay in the same order.
  ASSERT_EQ(f.conn->sent.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& r = f.conn->sent[i];
    EXPECT_EQ(r.Method(), want[i].method) << i;
    EXPECT_EQ(r.Path(), want[i].path) << i;
    if (want[i].body != nullptr) {
      ASSERT_EQ(r.bodies_.size(), 1u) << i;
      EXPECT_EQ(*r.bodies_[0].JSON(), want[i].body) << i;
    }
  }
  // Other targets are refused before anything is sent.
  class Other : public AccessTarget {
    std::string Name() const override { return "x"; }
  } other;
  auto refused = u->SetCollectionAccess(ctx, &other, Grant("rw"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Need Collection or Database or nil");
  // The count has not moved, so the refused target caused no request.
  EXPECT_EQ(f.conn->sent.size(), std::size(want));
}

TEST(UserTest, GetDatabaseAccessUnderConfigured) {
  UserFixture f;
  auto u = f.user("admin");
  auto system = f.db("_system");
  f.conn->Push({200, R"({"result":"rw","error":false,"code":200})"});
  // The configured option lives in the context and has to show up as a query value of the request.
  auto [grant, err] = u->GetDatabaseAccess(WithConfigured(Context::Background()), system.get());
  EXPECT_FALSE(err);
  EXPECT_EQ(grant.value, "rw");
  EXPECT_EQ(f.conn->sent[0].Path(), "_api/user/admin/database/_system");
  EXPECT_EQ(f.conn->sent[0].query["configured"], "true");

  f.conn->Push({200, R"({"result":"strange-level"})"});
  // A level this code has no constant for comes back unchanged. The database also passes as a
  // collection target here.
  EXPECT_EQ(u->GetCollectionAccess(Context::Background(), system.get()).first.value, "strange-level");

  // With an error the grant must read "none", and the error must still be recognisable as not
  // found.
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1703,"errorMessage":"user not found"})"});
  auto [none, missing] = u->GetDatabaseAccess(Context::Background(), system.get());
  EXPECT_EQ(none.value, "none");
  EXPECT_TRUE(IsNotFound(missing));
}

TEST(UserTest, RecordUpdatesAndStatuses) {
  UserFixture f;
  auto u = f.user("x y");
  // The answer's extra holds [1] while the options below send 1, so the later check on extra can
  // only pass if the record came from the answer.
  f.conn->Push({200, R"({"user":"x y","active":false,"changePassword":true,"extra":{"k":[1]}})"});
  // Active is set to false, not left unset, and must therefore appear in the body.
  UserOptions opts{"s3cret", false, BodyOf(std::map<std::string, int>{{"k", 1}})};
  ASSERT_TRUE(u->Update(Context::Background(), opts).has_value());
  EXPECT_EQ(f.conn->sent[0].Method(), "PATCH");
  EXPECT_EQ(f.conn->sent[0].Path(), "_api/user/x%20y");
  EXPECT_EQ(*f.conn->sent[0].bodies_[0].JSON(), R"({"passwd":"s3cret","active":false,"extra":{"k":1}})");
  // The fixture made the user active, so false here shows that the record was replaced.
  EXPECT_FALSE(u->IsActive());
  EXPECT_TRUE(u->IsPasswordChangeNeeded());
  std::map<std::string, std::vector<int>> extra;
  ASSERT_TRUE(u->Extra(TargetOf(&extra)).has_value());
  EXPECT_EQ(extra["k"], std::vector<int>{1});

  // A failed replace keeps the record.
  f.conn->Push({500, "{}"});
  EXPECT_FALSE(u->Replace(Context::Background(), {}).has_value());
  EXPECT_TRUE(u->IsPasswordChangeNeeded());

  // Remove accepts only 202; access removal 200 and 202.
  f.conn->Push({200, "{}"});
  EXPECT_FALSE(u->Remove(Context::Background()).has_value());
  f.conn->Push({202, "{}"});
  EXPECT_TRUE(u->RemoveDatabaseAccess(Context::Background(), nullptr).has_value());

  // This user has no extra data: Extra succeeds and must not write to its target, not even an
  // empty value.
  auto plain = f.user("p");
  std::string untouched = "kept";
  ASSERT_TRUE(plain->Extra(TargetOf(&untouched)).has_value());
  EXPECT_EQ(untouched, "kept");

  // Here the connection is valid and the name empty; the next line has it the other way round, so
  // each check is reached alone.
  EXPECT_EQ(NewUser({}, f.conn).error().Text(), "data.Name is empty");
  EXPECT_EQ(NewUser({"n"}, nullptr).error().Text(), "conn is nil");
}

TEST(UserTest, AccessibleDatabasesAndClientUserCalls) {
  UserFixture f;
  auto client = *NewClient({.Connection = f.conn});
  f.conn->Push({200, R"({"user":"u","active":true})"});
  auto u = client->User(Context::Background(), "u");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->Name(), "u");

  f.conn->Push({200, R"({"result":{"_system":"rw","other":"none"}})"});
  auto dbs = (*u)->AccessibleDatabases(Context::Background());
  ASSERT_TRUE(dbs.has_value());
  // "other" is listed although its grant is "none".
  ASSERT_EQ(dbs->size(), 2u);
  f.conn->Push({200, R"({"result":{}})"});
  EXPECT_TRUE((*u)->AccessibleDatabases(Context::Background())->empty());

  // A 404 is an answer to the question, so UserExists gives false. The 401 further down says
  // nothing about the user and must stay an error.
  f.conn->Push({404, R"({"error":true,"code":404,"errorNum":1703})"});
  {
    auto exists = client->UserExists(Context::Background(), "gone");
    ASSERT_TRUE(exists.has_value());
    EXPECT_FALSE(*exists);
  }
  f.conn->Push({401, R"({"error":true,"code":401})"});
  EXPECT_FALSE(client->UserExists(Context::Background(), "x").has_value());

  f.conn->Push({201, R"({"user":"new","active":true})"});
  UserOptions opts{"pw", true, std::nullopt};
  ASSERT_TRUE(client->CreateUser(Context::Background(), "new", &opts).has_value());
  // The name comes after the members of the options.
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"passwd":"pw","active":true,"user":"new"})");
  // The name is always written, even empty; the server judges it.
  f.conn->Push({400, R"({"error":true,"code":400,"errorNum":1700,"errorMessage":"invalid user name"})"});
  EXPECT_FALSE(client->CreateUser(Context::Background(), "", nullptr).has_value());
  // Null options add no members, which leaves the name alone in the body.
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"user":""})");

  f.conn->Push({200, R"({"result":[{"user":"a"},{"user":"b"}]})"});
  auto users = client->Users(Context::Background());
  ASSERT_TRUE(users.has_value());
  EXPECT_EQ(users->size(), 2u);
}

}  // namespace
}  // namespace vivodareze::quorvex
