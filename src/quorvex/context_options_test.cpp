/*
 * Checks how options in a context reach a request and how a response reports back, without a
 * server. A RecordingRequest collects the query parameters and headers that ApplyContextSettings
 * sets, and the returned settings are checked next to them. Tables cover the single options, the
 * queue time and the configured setter, while separate tests cover options that share a parameter,
 * the dirty read report and the narrowing of batch options to one element.
 */
#include "quorvex/context_options.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/runtime/clock.h"
#include "quorvex/codec.h"
#include "quorvex/errors.h"
#include "quorvex/testing/request.h"

namespace vivodareze::quorvex {
namespace {

using testing::RecordingRequest;
using Map = std::map<std::string, std::string>;

// These live at namespace scope so that the table's lambdas, which capture nothing, can compare
// the pointers in the settings with the addresses of these variables.
bool dirty_flag = false;
std::vector<std::string> import_details;
std::string job_id;

// Every row of the option table, with a value of the right type and one of a
// wrong type, which must leave the request and the settings alone.
TEST(ApplyContextSettingsTest, OptionTable) {
  // The two maps list everything the request may hold after the option is applied, so an extra
  // parameter or header fails the row as well. The rows for followLeaderRedirect and jobIDResponse
  // leave both empty because those options show up in the settings only.
  struct Case {
    const char* name;
    const OptionKey* key;
    std::any value;
    Map query;
    Map headers;
    // Null for options that have no field in ContextSettings, such as details or transactionID. A
    // predicate must be false for default settings, because the run with the wrong type expects
    // that: ignoreRevs compares with optional(false), which an unset optional doesn't equal.
    std::function<bool(const ContextSettings&)> settings;
    std::any wrong;  // a value of another type; empty: the row accepts anything
  } cases[] = {
      {"details", &kKeyDetails, true, {{"details", "true"}}, {}, nullptr, std::string("true")},
      {"keepNull", &kKeyKeepNull, false, {{"keepNull", "false"}}, {}, nullptr, 1},
      {"mergeObjects", &kKeyMergeObjects, true, {{"mergeObjects", "true"}}, {}, nullptr, 1},
      {"silent", &kKeySilent, true, {{"silent", "true"}}, {}, [](auto& s) { return s.Silent; }, 1},
      {"waitForSync", &kKeyWaitForSync, true, {{"waitForSync", "true"}}, {}, [](auto& s) { return s.WaitForSync; }, 1},
      {"allowDirtyReads", &kKeyAllowDirtyReads, &dirty_flag, {}, {{"x-sorvel-allow-dirty-read", "true"}},
       [](auto& s) { return s.AllowDirtyReads && s.DirtyReadFlag == &dirty_flag; }, {}},
      {"use-queue-timeout without max or deadline", &kKeyUseQueueTimeout, true, {}, {},
       [](auto& s) { return s.QueueTimeout; }, std::string("true")},
      {"transactionID", &kKeyTransactionID, TransactionID("trx1"), {}, {{"x-sorvel-trx-id", "trx1"}}, nullptr,
       std::string("trx1")},
      {"returnOld", &kKeyReturnOld, 5, {{"returnOld", "true"}}, {}, [](auto& s) { return s.ReturnOld.has_value(); }, {}},
      {"returnNew", &kKeyReturnNew, 5, {{"returnNew", "true"}}, {}, [](auto& s) { return s.ReturnNew.has_value(); }, {}},
      {"revision", &kKeyRevision, std::string("_rev1"), {}, {{"If-Match", "_rev1"}},
       [](auto& s) { return s.Revision == "_rev1"; }, 7},
      {"revisions", &kKeyRevisions, std::vector<std::string>{"a", "b"}, {{"ignoreRevs", "false"}}, {},
       [](auto& s) { return s.Revisions.size() == 2; }, std::string("a")},
      {"importDetails", &kKeyImportDetails, &import_details, {{"details", "true"}}, {},
       [](auto& s) { return s.ImportDetails == &import_details; }, std::vector<std::string>{}},
      {"isRestore", &kKeyIsRestore, true, {{"isRestore", "true"}}, {}, [](auto& s) { return s.IsRestore; }, 1},
      {"isSystem", &kKeyIsSystem, true, {{"isSystem", "true"}}, {}, [](auto& s) { return s.IsSystem; }, 1},
      {"ignoreRevs", &kKeyIgnoreRevs, false, {{"ignoreRevs", "false"}}, {},
       [](auto& s) { return s.IgnoreRevs == std::optional<bool>(false); }, 1},
      {"enforceReplicationFactor", &kKeyEnforceReplicationFactor, true, {{"enforceReplicationFactor", "true"}}, {},
       [](auto& s) { return s.EnforceReplicationFactor == std::optional<bool>(true); }, 1},
      {"configured", &kKeyConfigured, true, {{"configured", "true"}}, {},
       [](auto& s) { return s.Configured == std::optional<bool>(true); }, 1},
      {"followLeaderRedirect", &kKeyFollowLeaderRedirect, false, {}, {},
       [](auto& s) { return s.FollowLeaderRedirect == std::optional<bool>(false); }, 1},
      {"dbserverID", &kKeyDBServerID, std::string("PRMR-1"), {{"DBserver", "PRMR-1"}}, {},
       [](auto& s) { return s.DBServerID == "PRMR-1"; }, 1},
      {"batchID", &kKeyBatchID, std::string("42"), {{"batchId", "42"}}, {}, [](auto& s) { return s.BatchID == "42"; },
       42},
      {"jobIDResponse", &kKeyJobIDResponse, &job_id, {}, {}, [](auto& s) { return s.JobIDResponse == &job_id; },
       std::string()},
      {"overwriteMode", &kKeyOverwriteMode, OverwriteMode("replace"), {{"overwriteMode", "replace"}}, {},
       [](auto& s) { return s.OverwriteMode.value == "replace"; }, std::string("replace")},
      {"drop-collections", &kKeyDropCollections, true, {{"dropCollections", "true"}}, {},
       [](auto& s) { return s.DropCollections == std::optional<bool>(true); }, 1},
      {"refill-index-caches", &kKeyRefillIndexCaches, false, {{"refillIndexCaches", "false"}}, {},
       [](auto& s) { return s.RefillIndexCaches == std::optional<bool>(false); }, 1},
      {"overwrite", &kKeyOverwrite, true, {{"overwrite", "true"}}, {}, [](auto& s) { return s.Overwrite; }, 1},
      {"async-id", &kKeyAsyncID, std::string("77"), {}, {{"x-sorvel-async-id", "77"}}, nullptr, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRequest req;
    ContextSettings s = ApplyContextSettings(WithOption(Context::Background(), *c.key, c.value), req);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.headers, c.headers);
    if (c.settings) {
      EXPECT_TRUE(c.settings(s));
    }

    // allowDirtyReads, returnOld and returnNew take any type, so they have no wrong value to try.
    if (!c.wrong.has_value()) continue;
    // A fresh request is needed, as the first one already holds what the right value set.
    RecordingRequest wrong_req;
    ContextSettings w = ApplyContextSettings(WithOption(Context::Background(), *c.key, c.wrong), wrong_req);
    EXPECT_TRUE(wrong_req.query.empty());
    EXPECT_TRUE(wrong_req.headers.empty());
    if (c.settings) {
      EXPECT_FALSE(c.settings(w));
    }
  }
}

TEST(ApplyContextSettingsTest, NoOptionsSetNothing) {
  RecordingRequest req;
  ContextSettings s = ApplyContextSettings(Context::Background(), req);
  EXPECT_TRUE(req.query.empty());
  EXPECT_TRUE(req.headers.empty());
  EXPECT_FALSE(s.Silent || s.AllowDirtyReads || s.Overwrite || s.QueueTimeout);
  EXPECT_EQ(s.DirtyReadFlag, nullptr);
  EXPECT_FALSE(s.Configured.has_value());

  // The version header is set by a call of its own, which is why the headers were still empty
  // above.
  ApplyVersionHeader(Context::Background(), req);
  EXPECT_EQ(req.headers["x-sorvel-driver"], "quorvex-v1/1.6.0");
}

// Here "details" is written first as "false" and then as "true" for importDetails, and
// "ignoreRevs" first as "false" for revisions and then as "true". The last write has to win in
// both cases.
TEST(ApplyContextSettingsTest, LaterRowsReplaceEarlierParameters) {
  RecordingRequest req;
  Context ctx = WithOption(Context::Background(), kKeyDetails, false);
  ctx = WithOption(ctx, kKeyImportDetails, &import_details);
  ctx = WithOption(ctx, kKeyRevisions, std::vector<std::string>{"r"});
  ctx = WithOption(ctx, kKeyIgnoreRevs, true);
  ApplyContextSettings(ctx, req);
  EXPECT_EQ(req.query["details"], "true");
  EXPECT_EQ(req.query["ignoreRevs"], "true");
}

TEST(ApplyContextSettingsTest, QueueTimeHeader) {
  // The deadline and the header are worked out from this one clock, so while it stands still a
  // timeout of 10 s leaves exactly 10 s. A running clock would give a slightly smaller number.
  ManualClock clock;
  Context root = Context::Background(clock);
  // All rows but the last start from this context; without the flag neither the limit nor the
  // deadline is used.
  Context use = WithOption(root, kKeyUseQueueTimeout, true);
  // The row with an int limit of 30 and a deadline of 10 s expects no header: a limit of the wrong
  // type isn't sent, but its presence still keeps the deadline from being used.
  struct Case {
    const char* name;
    Context ctx;
    const char* header;  // null: none
  } cases[] = {
      {"max 30 s", WithOption(use, kKeyMaxQueueTimeSeconds, Duration(seconds(30))), "30"},
      {"max 1.5 s", WithOption(use, kKeyMaxQueueTimeSeconds, Duration(milliseconds(1500))), "1.5"},
      {"max 1e6 s", WithOption(use, kKeyMaxQueueTimeSeconds, Duration(seconds(1000000))), "1e+06"},
      {"max not a duration, with deadline",
       WithOption(WithTimeout(use, seconds(10)).ctx, kKeyMaxQueueTimeSeconds, 30), nullptr},
      {"deadline in 10 s", WithTimeout(use, seconds(10)).ctx, "10"},
      {"no deadline", use, nullptr},
      {"use-queue-timeout false", WithOption(WithTimeout(root, seconds(10)).ctx, kKeyUseQueueTimeout, false), nullptr},
  };
  for (const auto& c : cases) {
    RecordingRequest req;
    ApplyContextSettings(c.ctx, req);
    // find is used because operator[] would insert an empty header and blur the line between
    // missing and empty.
    auto it = req.headers.find("x-sorvel-queue-time-seconds");
    if (c.header == nullptr) {
      EXPECT_EQ(it, req.headers.end()) << c.name;
    } else {
      ASSERT_NE(it, req.headers.end()) << c.name;
      EXPECT_EQ(it->second, c.header) << c.name;
    }
  }
}

TEST(SettersTest, ConfiguredEndpointAndDriverFlags) {
  // The row with two flags is the telling one: both are false, yet true is sent, because only a
  // list of exactly one flag is taken at its word.
  struct Case {
    Context ctx;
    const char* want;
  } cases[] = {
      {WithConfigured(Context::Background()), "true"},
      {WithConfigured(Context::Background(), {false}), "false"},
      {WithConfigured(Context::Background(), {false, false}), "true"},
  };
  for (const auto& c : cases) {
    RecordingRequest req;
    ApplyContextSettings(c.ctx, req);
    EXPECT_EQ(req.query["configured"], c.want);
  }

  // The ssl scheme is rewritten to https when the option is set, not when it is read.
  Context ep = WithEndpoint(Context::Background(), "ssl://10.0.0.1:8529");
  EXPECT_EQ(*OptionAs<std::string>(ep, kKeyEndpoint), "https://10.0.0.1:8529");

  RecordingRequest req;
  ApplyVersionHeader(WithOption(Context::Background(), kKeyDriverFlags, std::vector<std::string>{"a", "b"}), req);
  EXPECT_EQ(req.headers["x-sorvel-driver"], "quorvex-v1/1.6.0 (a,b)");
}

TEST(DirtyReadTest, ReportedOnlyThroughAFlagReference) {
  // A response that knows one header and answers the rest with fixed successes, since
  // LoadContextResponseValues reads nothing but that header. The name is compared with case, so
  // the stub also pins the spelling that the code asks for.
  class HeaderResponse : public Response {
   public:
    explicit HeaderResponse(std::string v) : v_(std::move(v)) {}
    Result<void> CheckStatus(std::initializer_list<int>) const override { return Ok(); }
    std::string Endpoint() const override { return ""; }
    std::string Header(std::string_view k) const override {
      return k == "X-Sorvel-Potential-Dirty-Read" ? v_ : "";
    }
    Result<ResponseList> ParseArrayBody() override { return ResponseList(); }
    Result<void> ParseBody(std::string_view, const Target&) override { return Ok(); }
    int StatusCode() const override { return 200; }

   private:
    std::string v_;
  };

  bool was_dirty = false;
  RecordingRequest req;
  ContextSettings s = ApplyContextSettings(WithAllowDirtyReads(Context::Background(), &was_dirty), req);
  LoadContextResponseValues(s, HeaderResponse("true"));
  EXPECT_TRUE(was_dirty);
  // The same settings are used again: an empty header has to clear the flag that the first
  // response left true.
  LoadContextResponseValues(s, HeaderResponse(""));
  EXPECT_FALSE(was_dirty);

  // A plain true sends the header but has nowhere to report to.
  RecordingRequest plain_req;
  ContextSettings plain = ApplyContextSettings(WithOption(Context::Background(), kKeyAllowDirtyReads, true), plain_req);
  EXPECT_EQ(plain_req.headers["x-sorvel-allow-dirty-read"], "true");
  EXPECT_TRUE(plain.AllowDirtyReads);
  EXPECT_EQ(plain.DirtyReadFlag, nullptr);

  SetDirtyReadFlagIfRequired(WithAllowDirtyReads(Context::Background(), &was_dirty), true);
  EXPECT_TRUE(was_dirty);
  // A write would turn was_dirty to false. The plain true stored here holds no pointer, so the
  // earlier true has to survive.
  SetDirtyReadFlagIfRequired(WithOption(Context::Background(), kKeyAllowDirtyReads, true), false);
  EXPECT_TRUE(was_dirty);
}

TEST(WithDocumentAtTest, NarrowsRevisionsAndTargets) {
  std::vector<std::map<std::string, std::string>> olds;
  Context ctx = WithOption(Context::Background(), kKeyRevisions, std::vector<std::string>{"r0", "r1"});
  ctx = WithReturnOld(ctx, TargetOf(&olds));

  auto at1 = WithDocumentAt(ctx, 1);
  ASSERT_TRUE(at1.has_value());
  EXPECT_EQ(*OptionAs<std::string>(*at1, kKeyRevision), "r1");
  // The narrowed target now stands under the same key as the list did. The pointer refers into the
  // context held by at1, so at1 must outlive it.
  const Target* old1 = OptionAs<Target>(*at1, kKeyReturnOld);
  ASSERT_NE(old1, nullptr);
  ASSERT_TRUE(old1->DecodeJSON(R"({"_key":"k1"})").has_value());
  // Decoding into element 1 of the empty vector has made it grow to two elements.
  ASSERT_EQ(olds.size(), 2u);
  EXPECT_EQ(olds[1]["_key"], "k1");

  auto at2 = WithDocumentAt(ctx, 2);
  ASSERT_FALSE(at2.has_value());
  EXPECT_EQ(at2.error().Text(), "Index out of range: revisions");

  // A returnNew value that is no list is refused, not ignored.
  std::string scalar;
  auto bad = WithDocumentAt(WithReturnNew(Context::Background(), TargetOf(&scalar)), 0);
  EXPECT_FALSE(bad.has_value());
  // With no batch options there is nothing to narrow, so even an index with no element behind it
  // succeeds.
  EXPECT_TRUE(WithDocumentAt(Context::Background(), 5).has_value());
}

}  // namespace
}  // namespace vivodareze::quorvex
