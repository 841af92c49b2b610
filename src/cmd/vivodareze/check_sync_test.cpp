// `check sync` against fake masters: the tables, the final line and the exit
// status. The bed's clock stands still, so every request takes 0s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "cmd/vivodareze/testing/operator_bed.h"

namespace vivodareze::cmd::vivodareze {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::FakePeer;
using httpclient::testing::Recorded;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;

// A collection of n shards in database "db".
std::string Collection(const std::string& name, int shards) {
  std::vector<std::string> list;
  // Collection("c", 2) lists "0":{"ID":"sc0"} and "1":{"ID":"sc1"}. Doubled braces are literal
  // ones to fmt.
  for (int i = 0; i < shards; ++i) list.push_back(fmt::format(R"("{}":{{"ID":"s{}{}"}})", i, name, i));
  return fmt::format(R"("{}":{{"collection_id":"1","shards":{{{}}}}})", name, fmt::join(list, ","));
}

std::string DataCenter(const std::string& id, const std::string& collections, const std::string& views = "") {
  // Without views the key is left out altogether instead of being sent as an empty object. The
  // leading comma joins it to the collections.
  std::string v = views.empty() ? "" : R"(,"views":{)" + views + "}";
  return fmt::format(R"({{"id":"{}","databases":{{"db":{{"database_id":"9","collections":{{{}}}{}}}}}}})", id,
                     collections, v);
}

// The masters of a target data center whose checksums answer as told: the
// checksums for each key ("/shard/3", "/indexes", "/view/v") in "a,b" form,
// "x,x" when not told.
class Masters {
 public:
  explicit Masters(FakePeer& peer) : peer_(peer) {}

  // Sets the answers for the status and the inventories. A test may call it again to replace what
  // SetUp scripted.
  void Script(const std::string& status, const std::string& datacenters, const std::string& shards) {
    peer_.On("GET", "/_api/sync", Answer::JSON(200, fmt::format(R"({{"source":[],"status":"{}","shards":[{}]}})",
                                                                status, shards)));
    peer_.On("GET", "/_api/sync/shards", Answer::JSON(200, R"({"datacenters":[)" + datacenters + "]}"));
    // Takes the requests without a route of their own, which are the checksum requests. Sums and
    // hold are read when a request arrives, so tests can set them after Script. The callback
    // captures this, so the object must stay at its address while the peer answers.
    peer_.Fallback([this](const Recorded& r) {
      Answer a = Checksum(r.Path());
      a.hold = hold;
      return a;
    });
  }

  // The keys carry no collection name: an entry for "/indexes" applies to every collection of the
  // database.
  std::map<std::string, std::string> sums;
  // Checksum answers wait for it when set.
  std::optional<Event> hold;

 private:
  Answer Checksum(const std::string& path) {
    const std::string prefix = "/_api/sync/database/db/";
    if (!path.starts_with(prefix) || !path.ends_with("/checksum")) return Answer::JSON(404, R"({"error":"no route"})");
    // collection/<c>/shard/<i>, collection/<c>/indexes or view/<v>
    std::vector<std::string> parts;
    // "/_api/sync/database/db/collection/c/shard/3/checksum" leaves "collection/c/shard/3".
    std::string rest = path.substr(prefix.size(), path.size() - prefix.size() - std::string("/checksum").size());
    // Splits at the slashes, here into "collection", "c", "shard" and "3". The last part has no
    // slash after it and ends the loop.
    for (size_t start = 0;;) {
      size_t slash = rest.find('/', start);
      parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    const std::string& name = parts[1];
    // A view path has only two parts, so parts[2] must not be read for it. The example above
    // becomes "/shard/3", an index path "/indexes".
    std::string key = parts[0] == "view" ? "/view/" + name : "/" + parts[2] + (parts.size() > 3 ? "/" + parts[3] : "");
    auto it = sums.find(key);
    std::vector<std::string> quoted, entries;
    // Two equal checksums, one for each data center, stand for an entry in sync.
    std::string all = it == sums.end() ? "x,x" : it->second;
    // "a,b" gives two checksums and "a" one. An empty text gives none, as if no data center had
    // answered. The min turns a missing comma into the end of the text, so the last item is taken
    // and the loop then stops.
    for (size_t start = 0; start < all.size();) {
      size_t comma = std::min(all.find(',', start), all.size());
      quoted.push_back("\"" + all.substr(start, comma - start) + "\"");
      // Shards carry their checksums as objects, {"checksum":"a"}, whereas indexes and views carry
      // bare strings; both forms are built and one is used.
      entries.push_back(R"({"checksum":)" + quoted.back() + "}");
      start = comma + 1;
    }
    std::string body;
    if (parts[0] == "view") {
      body = fmt::format(R"("views":{{"{}":{{"checksums":[{}]}}}})", name, fmt::join(quoted, ","));
    } else if (parts[2] == "indexes") {
      // The indexes answer has the collection's shape too, with an empty shards object beside the
      // checksums.
      body = fmt::format(R"("collections":{{"{}":{{"shards":{{}},"indexesChecksum":[{}]}}}})", name,
                         fmt::join(quoted, ","));
    } else {
      body = fmt::format(R"("collections":{{"{}":{{"shards":{{"{}":[{}]}}}}}})", name, parts[3],
                         fmt::join(entries, ","));
    }
    return Answer::JSON(200, R"({"databases":{"db":{)" + body + "}}}");
  }

  FakePeer& peer_;
};

// The shard entries of the status answer, which the command hands to the checker along with the
// inventories. The indexes run from 0 and so match the keys that Collection writes.
std::string LocalShards(const std::string& collection, int shards) {
  std::vector<std::string> list;
  for (int i = 0; i < shards; ++i) {
    list.push_back(fmt::format(R"({{"database":"db","collection":"{}","shardIndex":{},"status":"running"}})", collection, i));
  }
  return fmt::format("{}", fmt::join(list, ","));
}

class CheckSync : public ::testing::Test {
 protected:
  // Two data centers with collection "c" (3 shards) and view "v".
  void SetUp() override {
    // Both data centers are identical and no checksum is scripted, so every test starts from data
    // in sync and changes only what it is about.
    std::string cols = Collection("c", 3);
    masters_.Script("running", DataCenter("target", cols, R"("v":{})") + "," + DataCenter("source", cols, R"("v":{})"),
                    LocalShards("c", 3));
  }
  size_t ChecksumCalls() const {
    size_t n = 0;
    // Counted by the end of the path, which leaves out the requests for status, inventories and
    // endpoints.
    for (const Recorded& r : bed_.peer->Requests()) n += r.Path().ends_with("/checksum") ? 1 : 0;
    return n;
  }

  // Must be declared before masters_, whose initializer uses the bed's peer.
  testing::OperatorBed bed_;
  Masters masters_{*bed_.peer};
};

TEST_F(CheckSync, EverythingInSyncPrintsNoTable) {
  Outcome o = bed_.Run({"check", "sync"});
  EXPECT_EQ(o.status, 0) << o.log;
  // Three shards, one request for the indexes of "c" and one for view "v".
  EXPECT_EQ(ChecksumCalls(), 5u);
  EXPECT_THAT(o.out, Not(HasSubstr("consistency")));
  // The last progress text is directly followed by the final line, so no table came between them.
  EXPECT_TRUE(o.out.ends_with("Collecting checkums for shards 3/3, views 1/1\nThe whole data is the same.\n")) << o.out;

  // An exclusion is a filter too.
  o = bed_.Run({"check", "sync", "--shard=-1"});
  // "--shard=-1" leaves out shard 1, so two of the three shards are counted, and the final line
  // speaks of the filter.
  EXPECT_EQ(o.status, 0) << o.log;
  EXPECT_TRUE(o.out.ends_with("shards 2/2, views 1/1\nThe data is the same for the applied filter.\n")) << o.out;
}

TEST_F(CheckSync, VerboseListsEveryEntry) {
  Outcome o = bed_.Run({"check", "sync", "-v"});
  EXPECT_EQ(o.status, 0) << o.log;
  // Everything is in sync, so these rows appear only because of -v. The final line still follows
  // the tables.
  EXPECT_THAT(o.out, HasSubstr("\n"
                               "Shards consistency:\n"
                               "Database             Collection  Shard  Duration  In Sync  Checksums\n"
                               "db                   c           0      0s        OK       [{x} {x}]\n"
                               "db                   c           1      0s        OK       [{x} {x}]\n"
                               "db                   c           2      0s        OK       [{x} {x}]\n"
                               "\n"
                               "Indexes consistency:\n"
                               "Database              Collection  Duration  In Sync  Message\n"
                               "db                    c           0s        OK       [x x]\n"
                               "\n"
                               "Views consistency:\n"
                               "Database            View  Duration  In Sync  Message\n"
                               "db                  v     0s        OK       [x x]\n"
                               "The whole data is the same.\n"));
}

TEST_F(CheckSync, ShardsAndViewsDifferExitWithFive) {
  // Eleven shards give an index of two digits, which shows that rows are sorted as text.
  std::string cols = Collection("c", 11);
  masters_.Script("running", DataCenter("target", cols, R"("v":{})") + "," + DataCenter("source", cols, R"("v":{})"),
                  LocalShards("c", 11));
  // Three ways to differ: two unlike checksums, one answer missing, and no answer at all.
  masters_.sums["/shard/2"] = "a,b";
  masters_.sums["/shard/10"] = "a";
  masters_.sums["/view/v"] = "";
  Outcome o = bed_.Run({"check", "sync"});
  // Shards alone would give 1, as in the barrier test below; the views that differ as well make it
  // 5.
  EXPECT_EQ(o.status, 5) << o.log;
  // There is no indexes table, since the indexes keep the default checksums and -v is not given.
  EXPECT_TRUE(o.out.ends_with("\n"
                              "Shards consistency:\n"
                              "Database             Collection  Shard  Duration  In Sync    Checksums\n"
                              "db                   c           10     0s        DIFFERENT  missing checksums: 1 of 2 data centers answered [{a}]\n"
                              "db                   c           2      0s        DIFFERENT  [{a} {b}]\n"
                              "\n"
                              "Views consistency:\n"
                              "Database            View  Duration  In Sync    Message\n"
                              "db                  v     0s        DIFFERENT  missing checksums: 0 of 2 data centers answered []\n"))
      << o.out;
  EXPECT_THAT(o.out, Not(HasSubstr("The whole data is the same.")));
}

TEST_F(CheckSync, ACollectionThatCannotBeComparedEndsWithItsMessage) {
  // An initial synchronization counts as active, so the check goes ahead. Collection "c" has three
  // shards in the target but two in the source, while "d" matches.
  masters_.Script("initial-sync",
                  DataCenter("target", Collection("c", 3) + "," + Collection("d", 1)) + "," +
                      DataCenter("source", Collection("c", 2) + "," + Collection("d", 1)),
                  LocalShards("c", 3) + "," + LocalShards("d", 1));
  // Applies to "c" and "d" alike, but only "d" shows it, because "c" is reported with its error
  // instead.
  masters_.sums["/indexes"] = "i,j";
  Outcome o = bed_.Run({"check", "sync"});
  // The collection that cannot be compared ends the command with 1, whatever the indexes of "d"
  // add.
  EXPECT_EQ(o.status, 1) << o.log;
  // The shard of "d" is in sync and therefore missing from the first table.
  EXPECT_TRUE(o.out.ends_with("\n"
                              "Shards consistency:\n"
                              "Database             Collection  Shard  Duration  In Sync  Checksums\n"
                              "db                   c                            ERROR    collection c has different number of shards\n"
                              "\n"
                              "Indexes consistency:\n"
                              "Database              Collection  Duration  In Sync  Message\n"
                              "db                    c                     ERROR    collection c has different number of shards\n"
                              "db                    d           0s        ERROR    [i j]\n"))
      << o.out;
}

TEST_F(CheckSync, RefusedUnlessTheIncomingSynchronizationIsActive) {
  struct Case {
    // more is JSON appended after the status field, with its leading comma; line is the expected
    // last line of the output.
    std::string status, more, line;
  };
  // The status alone does not decide the text: the first two cases are both "inactive" and differ
  // only in the outgoing entry.
  const Case cases[] = {
      {"inactive", R"(,"outgoing":[{"id":"t1","endpoint":["https://t:8629"],"status":"running"}])",
       "This command is available only on the target data center. Use the target master IP instead of the source "
       "master IP"},
      {"inactive", "", "Synchronization must be turned on."},
      {"failed", "", "Synchronization must be turned on."},
      {"cancelling", "", "Synchronization must be turned on."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + c.more);
    bed_.peer->On("GET", "/_api/sync", Answer::JSON(200, R"({"source":[],"status":")" + c.status + "\"" + c.more + "}"));
    Outcome o = bed_.Run({"check", "sync"});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.ends_with("\n" + c.line + "\n")) << o.out;
    // The refusal comes before any checksum is requested.
    EXPECT_EQ(ChecksumCalls(), 0u);
  }
}

TEST_F(CheckSync, AFailedFetchIsLoggedAndEndsWithOne) {
  // Only the inventories fail here. The code is 404 and not 408, so the general message is logged.
  bed_.peer->On("GET", "/_api/sync/shards", Answer::JSON(404, R"({"error":"no such route"})"));
  Outcome o = bed_.Run({"check", "sync"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.log, HasSubstr(R"("error":"no such route","time")"));
  EXPECT_THAT(o.log, HasSubstr(R"("message":"failed to get data centers information or sync status.")"));
  EXPECT_EQ(ChecksumCalls(), 0u);
}

TEST_F(CheckSync, TheTimeoutIsMultipliedByTheNumberOfEndpoints) {
  // Three masters, all answering alike.
  std::vector<std::unique_ptr<FakePeer>> others;
  // Held by pointer so that each Masters keeps its address while the vector grows; its peer's
  // fallback points to it.
  std::vector<std::unique_ptr<Masters>> scripts;
  std::string cols = Collection("c", 1);
  for (int i = 0; i < 2; ++i) others.push_back(std::move(*FakePeer::Start()));
  // Each master names all three, so the client ends up with three endpoints whichever of them it
  // asks.
  std::string endpoints = fmt::format(R"({{"endpoints":["{}","{}","{}"]}})", bed_.peer->URL(), others[0]->URL(),
                                      others[1]->URL());
  for (FakePeer* p : {bed_.peer.get(), others[0].get(), others[1].get()}) {
    // The bed's own peer gets a new script as well, in place of the one from SetUp.
    scripts.push_back(std::make_unique<Masters>(*p));
    scripts.back()->Script("running", DataCenter("target", cols) + "," + DataCenter("source", cols), LocalShards("c", 1));
    p->On("GET", "/_api/endpoints", Answer::JSON(200, endpoints));
  }
  Outcome o = bed_.Run({"check", "sync", "--timeout", "1m"});
  EXPECT_EQ(o.status, 0) << o.log;
  std::vector<std::string> bodies;
  // Which master serves a request does not matter here, so the bodies are gathered from all of
  // them.
  for (FakePeer* p : {bed_.peer.get(), others[0].get(), others[1].get()}) {
    for (const Recorded& r : p->Requests()) {
      if (r.Path().ends_with("/checksum")) bodies.push_back(r.body);
    }
  }
  // One shard and one set of indexes; this inventory has no views.
  EXPECT_THAT(bodies, ::testing::SizeIs(2));
  // One minute times three endpoints is 180 seconds, sent in nanoseconds.
  EXPECT_THAT(bodies, ::testing::Each(std::string(R"({"timeout":180000000000})")));
}

TEST_F(CheckSync, TheBarrierIsRemovedAfterPrintingAndBeforeTheStatus) {
  bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  // Reports the three shards of the fixture as in sync and the source as read-only, so the wait
  // for the barrier can end.
  bed_.peer->On("GET", "/_api/sync/barrier",
                Answer::JSON(200, R"({"in_sync_shards":3,"SourceServerReadonly":true})"));
  bed_.peer->On("DELETE", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  // A difference makes the command fail, so the removal is tested on a way out that returns an
  // error.
  masters_.sums["/shard/1"] = "a,b";
  Outcome o = bed_.Run({"check", "sync", "--barrier"});
  EXPECT_EQ(o.status, 1) << o.log;
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync/barrier").size(), 1u);
  EXPECT_TRUE(o.out.ends_with("db                   c           1      0s        DIFFERENT  [{a} {b}]\n"
                              "Remove synchronization barrier.\n"))
      << o.out;
  std::vector<Recorded> all = bed_.peer->Requests();
  ASSERT_FALSE(all.empty());
  // The removal is the very last request, so every checksum was collected while the barrier stood.
  EXPECT_EQ(all.back().method + " " + all.back().Path(), "DELETE /_api/sync/barrier");

  // A barrier that cannot be set ends the command before any check.
  bed_.peer->ClearRequests();
  bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(403, R"({"error":"forbidden"})"));
  o = bed_.Run({"check", "sync", "--barrier"});
  EXPECT_EQ(o.status, 1);
  // The requests were cleared before this run, so the count covers it alone.
  EXPECT_EQ(ChecksumCalls(), 0u);
}

TEST_F(CheckSync, AnInterruptEndsTheCheckAndRemovesTheBarrier) {
  bed_.peer->On("POST", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  bed_.peer->On("GET", "/_api/sync/barrier", Answer::JSON(200, R"({"in_sync_shards":3,"SourceServerReadonly":true})"));
  bed_.peer->On("DELETE", "/_api/sync/barrier", Answer::JSON(200, "{}"));
  // Keeps the checksum answers back, so the check cannot finish before the signal arrives.
  masters_.hold = Event();
  // The interrupt is sent once a checksum request has been seen. By then the barrier is set and
  // the check is under way.
  Outcome o = bed_.RunDriven({"check", "sync", "--barrier"}, true, [&] { return ChecksumCalls() > 0; },
                             [] { ::kill(::getpid(), SIGINT); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(bed_.peer->RequestsTo("DELETE", "/_api/sync/barrier").size(), 1u);
  // The interrupted check returns an error before the tables are printed.
  EXPECT_THAT(o.out, Not(HasSubstr("consistency")));
  EXPECT_TRUE(o.out.ends_with("Remove synchronization barrier.\n")) << o.out;
}

}  // namespace
}  // namespace vivodareze::cmd::vivodareze
