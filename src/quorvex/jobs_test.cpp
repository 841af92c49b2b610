/*
 * Drives the async job, backup and Pregel calls through a scripted connection. Each exchange
 * pushes an answer first, makes the call that consumes it, and then checks the decoded result
 * together with the last request kept in conn->sent. Calls refused before sending need no pushed
 * answer, and the length of conn->sent shows that nothing went out. Bodies are compared as exact
 * text, so member order and left-out members count as much as the values.
 */
#include <gtest/gtest.h>

#include "quorvex/client.h"
#include "quorvex/codec.h"
#include "quorvex/testing/connection.h"

namespace vivodareze::quorvex {
namespace {

using testing::ScriptedConnection;

// The order of the members matters: client is built from conn, and members are initialised in the
// order they are declared. Both hold the same connection, so what the client sends can be read
// from conn.
struct JobsFixture {
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
  ClientPtr client = *NewClient({.Connection = conn});
};

TEST(AsyncJobTest, DeleteByType) {
  JobsFixture f;
  auto jobs = f.client->AsyncJob();
  // Ten seconds after the Unix epoch, which the request must carry as the count of seconds, "10",
  // and not as the timestamp text.
  AsyncJobDeleteOptions stamp{"", *record::Timestamp::Parse("1970-01-01T00:00:10Z")};
  f.conn->Push({200, R"({"result":true})"});
  auto expired = jobs->Delete(Context::Background(), DeleteExpiredJobs, &stamp);
  ASSERT_TRUE(expired.has_value());
  EXPECT_TRUE(*expired);
  EXPECT_EQ(f.conn->sent.back().Path(), "_api/job/expired");
  EXPECT_EQ(f.conn->sent.back().query["stamp"], "10");

  // The third row passes options that are present but default, so an unset stamp must be refused
  // with the same message as a null pointer.
  struct Refused {
    AsyncJobDeleteType type;
    const AsyncJobDeleteOptions* options;
    const char* message;
  } refused[] = {
      {DeleteSingleJob, nullptr, "jobID must be set when deleting a single job"},
      {DeleteExpiredJobs, nullptr, "stamp must be set when deleting expired jobs"},
      {DeleteExpiredJobs, new AsyncJobDeleteOptions{}, "stamp must be set when deleting expired jobs"},
      {AsyncJobDeleteType("some"), nullptr, "unknown job delete type 'some'"},
  };
  for (const auto& r : refused) {
    auto res = jobs->Delete(Context::Background(), r.type, r.options);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), r.message);
  }
  // The index is tied to the table above: row 2 is the one that owns its options. Moving rows
  // means changing this index.
  delete refused[2].options;
  EXPECT_EQ(f.conn->sent.size(), 1u);  // nothing sent for the refused ones

  // The slash in the ID has to be escaped as %2F, or the path would gain a segment and name
  // something else.
  AsyncJobDeleteOptions single{"a/1", {}};
  f.conn->Push({200, R"({"result":true})"});
  ASSERT_TRUE(jobs->Delete(Context::Background(), DeleteSingleJob, &single).has_value());
  EXPECT_EQ(f.conn->sent.back().Path(), "_api/job/a%2F1");
}

TEST(AsyncJobTest, ListAndStatus) {
  JobsFixture f;
  auto jobs = f.client->AsyncJob();
  f.conn->Push({200, R"(["1","2"])"});
  // A value of 0 adds no query parameter, which the empty query below confirms.
  AsyncJobListOptions none{0};
  auto ids = jobs->List(Context::Background(), JobPending, &none);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(f.conn->sent.back().Path(), "_api/job/pending");
  EXPECT_TRUE(f.conn->sent.back().query.empty());
  // The same error body is pushed for the three rows, so the outcome can come from the HTTP status
  // alone: 200 gives "done", 204 gives "pending" and 404 gives a not-found error.
  struct Case {
    int status;
    bool ok;
    const char* want;
  } cases[] = {{200, true, "done"}, {204, true, "pending"}, {404, false, ""}};
  for (const auto& c : cases) {
    f.conn->Push({c.status, R"({"error":true,"code":404,"errorNum":1970})"});
    auto s = jobs->Status(Context::Background(), "7");
    ASSERT_EQ(s.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s->value, c.want);
    } else {
      EXPECT_TRUE(IsNotFound(s.error()));
    }
  }
}

TEST(BackupTest, Bodies) {
  JobsFixture f;
  auto backup = f.client->Backup();
  f.conn->Push({201, R"({"result":{"id":"b1","nrFiles":3,"datetime":"2024-01-02T03:04:05Z"}})"});
  // The empty text and the false flag are left out of the body, and 1500 milliseconds are written
  // as 1.5 seconds.
  BackupCreateOptions opts{"", false, std::chrono::milliseconds(1500)};
  auto created = backup->Create(Context::Background(), &opts);
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  EXPECT_EQ(created->first.value, "b1");
  EXPECT_EQ(created->second.NumberOfFiles, 3u);
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"timeout":1.5})");

  f.conn->Push({201, R"({"result":{"id":"b2"}})"});
  // Null options send no body at all, which differs from sending an empty object.
  ASSERT_TRUE(backup->Create(Context::Background(), nullptr).has_value());
  EXPECT_TRUE(f.conn->sent.back().bodies_.empty());

  f.conn->Push({200, "{}"});
  ASSERT_TRUE(backup->Restore(Context::Background(), BackupID("b1"), nullptr).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"id":"b1"})");

  f.conn->Push({200, R"({"result":{"BackupID":"b1","DBServers":{"s1":{"Status":"COMPLETED"}}}})"});
  // The text of the ID does not choose the path: "dl-1" is still asked for at the upload path, as
  // uploadId.
  auto progress = backup->Progress(Context::Background(), BackupTransferJobID("dl-1"));
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->DBServers["s1"].Status.value, "COMPLETED");
  EXPECT_EQ(f.conn->sent.back().Path(), "_admin/backup/upload");
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"uploadId":"dl-1"})");

  f.conn->Push({202, R"({"result":{"downloadId":"dl-2"}})"});
  // The config body is embedded as a JSON object, not as a quoted string.
  auto dl = backup->Download(Context::Background(), BackupID("b1"), "s3:x", Body::FromJSON(R"({"k":1})"));
  ASSERT_TRUE(dl.has_value());
  EXPECT_EQ(dl->value, "dl-2");
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"config":{"k":1},"id":"b1","remoteRepository":"s3:x"})");

  // Empty members are left out of every backup body.
  f.conn->Push({202, R"({"result":{"uploadId":"up-1"}})"});
  ASSERT_TRUE(backup->Upload(Context::Background(), BackupID("b1"), "", Body()).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"id":"b1"})");
  f.conn->Push({202, R"({"result":{"downloadId":"dl-3"}})"});
  // A config of "{}" counts as empty, just as the default Body above does, so no "config" member
  // is written.
  ASSERT_TRUE(backup->Download(Context::Background(), BackupID(""), "r", Body::FromJSON("{}")).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"remoteRepository":"r"})");
  f.conn->Push({200, "{}"});
  // With its one member left out the body is still sent, as "{}".
  ASSERT_TRUE(backup->Delete(Context::Background(), BackupID("")).has_value());
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), "{}");
}

TEST(PregelTest, StartGetAndCancel) {
  JobsFixture f;
  // The database shares the fixture's connection, so its requests land in the same conn->sent.
  auto db = *NewDatabase("d", f.conn);
  f.conn->Push({200, R"({"id":"12","state":"running","created":"2024-01-02T03:04:05Z","started":"2024-01-02T03:04:05Z"})"});
  auto cancel = db->CancelJob(Context::Background(), "12");
  ASSERT_FALSE(cancel.has_value());  // still running: no cancel is reported
  EXPECT_EQ(f.conn->sent.back().Method(), "GET");
  EXPECT_EQ(f.conn->sent.back().Path(), "_db/d/_api/control_pregel/12");
  f.conn->Push({200, R"({"id":"12","state":"canceled"})"});
  EXPECT_TRUE(db->CancelJob(Context::Background(), "12").has_value());

  // The answer is a bare JSON string, and the job ID is its content without the quotes.
  f.conn->Push({200, R"("12345")"});
  EXPECT_EQ(*db->StartJob(Context::Background(), {PregelAlgorithm("pagerank")}), "12345");
  EXPECT_EQ(*f.conn->sent.back().bodies_[0].JSON(), R"({"algorithm":"pagerank"})");

  // Records holding just an ID decode; the members that are missing raise no error.
  f.conn->Push({200, R"([{"id":"1"},{"id":"2"}])"});
  auto jobs = db->GetJobs(Context::Background());
  ASSERT_TRUE(jobs.has_value());
  EXPECT_EQ(jobs->size(), 2u);
}

}  // namespace
}  // namespace vivodareze::quorvex
