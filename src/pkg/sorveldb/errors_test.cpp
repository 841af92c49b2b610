/*
 * Checks the error predicates, the explanations of DescribeError and the key lookup of
 * ExtractKeyRev, each with a table of cases run by a loop. The predicate table is crossed with the
 * error table, so a predicate that matches too much fails just as one that matches too little. The
 * builders V1 and V2 make an error of each generation, and Wrapped buries it under two layers to
 * show that the cause is still found.
 */
#include "pkg/sorveldb/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/context.h"
#include "quorvex/errors.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::sorveldb {
namespace {

namespace v1 = ::vivodareze::quorvex;
namespace v2shared = ::vivodareze::quorvex::v2::sorveldb::shared;

// The arguments are the error flag, the code and the error number, in that order. The message is
// fixed because no check here depends on it.
Error V1(bool has_error, int code, int num) { return MakeError<v1::SorvelError>(has_error, code, num, "m"); }
Error V2(bool has_error, int code, int num) { return MakeError<v2shared::SorvelError>(has_error, code, num, "m"); }
// Two layers of the system's own wrapping around an error.
Error Wrapped(Error e) { return Wrap(Wrap(std::move(e), "inner"), "outer"); }

struct Predicate {
  const char* name;
  // A std::function holds both the plain predicates and the lambda that fixes
  // IsSorvelErrorWithCode to the code 401.
  std::function<bool(const Error&)> test;
};

// One row: an error and the predicates that must hold for it; every other
// predicate of the table must not.
struct Row {
  const char* what;
  Error err;
  // Entries must be spelled like a Predicate name. A misspelt one matches no predicate, so the
  // predicate it was meant for is expected to be false.
  std::vector<std::string> holds;
};

TEST(Predicates, EachGenerationWrappedOrNot) {
  const std::vector<Predicate> predicates = {
      {"SorvelError", IsSorvelError},
      {"NotFound", IsNotFound},
      {"DataSourceNotFound", IsDataSourceNotFound},
      {"DatabaseNotFound", IsDatabaseNotFound},
      {"ServiceUnavailable", IsServiceUnavailable},
      {"PreconditionFailed", IsPreconditionFailed},
      {"RequestTimeout", IsRequestTimeout},
      {"Conflict", IsConflict},
      {"InvalidRequest", IsInvalidRequest},
      {"NoMoreDocuments", IsNoMoreDocuments},
      {"ExternalStorage", IsExternalStorageError},
      {"Code401", [](const Error& e) { return IsSorvelErrorWithCode(e, 401); }},
  };
  // Several predicates may hold for one error: the 409 with number 1210 is both a conflict and a
  // failed precondition. The flag matters too: a first-generation 1203 without it is NotFound but
  // not a SorvelError.
  const std::vector<Row> rows = {
      {"no error", Error(), {}},
      {"plain error", New("boom"), {}},
      {"v1 404", V1(true, 404, 0), {"SorvelError", "NotFound"}},
      {"v1 404 wrapped", Wrapped(V1(true, 404, 0)), {"SorvelError", "NotFound"}},
      {"v2 404 wrapped", Wrapped(V2(true, 404, 0)), {"SorvelError", "NotFound"}},
      {"v2 404 without flag", Wrapped(V2(false, 404, 1202)), {}},
      // The first generation ignores the flag on the number tests.
      {"v1 1203 status 500", Wrapped(V1(false, 500, 1203)), {"NotFound", "DataSourceNotFound"}},
      {"v2 1203 status 500", Wrapped(V2(true, 500, 1203)), {"SorvelError", "NotFound", "DataSourceNotFound"}},
      {"v1 1228", V1(true, 404, 1228), {"SorvelError", "NotFound", "DataSourceNotFound", "DatabaseNotFound"}},
      {"v2 1228", Wrapped(V2(true, 404, 1228)), {"SorvelError", "NotFound", "DataSourceNotFound", "DatabaseNotFound"}},
      {"v1 503", Wrapped(V1(true, 503, 0)), {"SorvelError", "ServiceUnavailable"}},
      {"v2 503", Wrapped(V2(true, 503, 0)), {"SorvelError", "ServiceUnavailable"}},
      {"v2 503 without flag", V2(false, 503, 0), {}},
      {"v1 412", V1(true, 412, 0), {"SorvelError", "PreconditionFailed"}},
      {"v2 1210", Wrapped(V2(true, 409, 1210)), {"SorvelError", "PreconditionFailed", "Conflict"}},
      {"v1 408", V1(true, 408, 0), {"SorvelError", "RequestTimeout"}},
      {"v2 408", Wrapped(V2(true, 408, 0)), {"SorvelError", "RequestTimeout"}},
      {"v1 1702", V1(true, 500, 1702), {"SorvelError", "Conflict"}},
      {"v2 400", Wrapped(V2(true, 400, 0)), {"SorvelError", "InvalidRequest"}},
      {"v1 400", Wrapped(V1(true, 400, 0)), {"SorvelError", "InvalidRequest"}},
      {"v1 1104", V1(true, 500, 1104), {"SorvelError", "ExternalStorage"}},
      {"v2 1107", Wrapped(V2(true, 500, 1107)), {"SorvelError", "ExternalStorage"}},
      {"v1 end of cursor", Wrapped(v1::NewNoMoreDocumentsError()), {"NoMoreDocuments"}},
      {"v2 end of cursor", Wrapped(v2shared::MakeNoMoreDocuments()), {"NoMoreDocuments"}},
      // A 401 without the flag counts for the first generation only.
      {"v1 401 without flag", Wrapped(V1(false, 401, 0)), {"Code401"}},
      {"v2 401 without flag", Wrapped(V2(false, 401, 0)), {}},
      {"v2 401", V2(true, 401, 0), {"SorvelError", "Code401"}},
      {"package not-found", Wrapped(NotFoundError), {"SorvelError", "NotFound"}},
      {"package precondition", PreconditionFailedError, {"SorvelError", "PreconditionFailed"}},
  };
  // A new predicate is checked against each existing row, so adding one means extending the lists
  // of the rows it matches.
  for (const Row& row : rows) {
    for (const Predicate& p : predicates) {
      bool want = std::find(row.holds.begin(), row.holds.end(), p.name) != row.holds.end();
      EXPECT_EQ(p.test(row.err), want) << row.what << ": Is" << p.name;
    }
  }
}

TEST(DescribeError, ExplainsTransportFailures) {
  struct Case {
    const char* what;
    Error err;
    std::string prefix;
    std::string contains;
  };
  // The refused error sits inside a network operation error and is wrapped again in its case, so
  // the test must look through both layers. The reset error is used bare.
  const Error refused = MakeError<NetOpError>("dial", "tcp", "127.0.0.1:1", MakeError<SystemError>(ECONNREFUSED));
  const Error reset = MakeError<SystemError>(ECONNRESET);
  // The prefix must open the text, while the other string may stand anywhere in it. The 503 case
  // expects "Temporary: " before the explanation because the mark is added after it.
  const std::vector<Case> cases = {
      {"503", Wrap(V2(true, 503, 0), "call"), "Temporary: Cluster unavailable (503)", ""},
      {"408", V1(true, 408, 0), "Timeout: Request timeout (408)", ""},
      {"eof", Wrap(ErrEOF, "read"), "Cluster unavailable (EOF): read", ""},
      {"refused", Wrap(refused, "get"), "Cluster unavailable (conn refused)", ""},
      {"reset", reset, "Temporary: Cluster unavailable (conn reset)", ""},
      {"cancelled", Wrap(ErrCanceled, "get"), "Request context canceled: get", ""},
      // A deadline is also a time-out, so it is marked on top.
      {"deadline", Wrap(ErrDeadlineExceeded, "get"), "Timeout", "Request timeout (ctx expired)"},
      {"other", New("boom"), "boom", ""},
  };
  for (const Case& c : cases) {
    std::string text = DescribeError(c.err).Text();
    // Searching backwards from position 0 can only match at the start, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
    // An empty string is found at position 0, so cases that leave this field empty pass here.
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.what << ": " << text;
  }
  // No error must stay no error, without gaining an explanation.
  EXPECT_FALSE(DescribeError(Error()));
  // The cause stays testable after the explanation.
  EXPECT_TRUE(IsServiceUnavailable(DescribeError(V1(true, 503, 0))));
}

TEST(ExtractKeyRev, RequiresAnObjectWithAStringKey) {
  struct Case {
    const char* doc;
    std::string key_or_error;
    bool ok;
  };
  // For a good document the middle field is the key; for a bad one it is the exact error text.
  const std::vector<Case> cases = {
      {R"({"_key":"a1","x":1})", "a1", true},
      {R"([1,2])", "data is not a map", false},
      {R"({"x":1})", "data has no _key field", false},
      {R"({"_key":12})", "_key field is not a string", false},
  };
  for (const Case& c : cases) {
    auto doc = json::Parse(c.doc);
    // A fatal check, because the parsed document is dereferenced right after it.
    ASSERT_TRUE(doc) << c.doc;
    auto key = ExtractKeyRev(*doc);
    // This must be fatal as well: the next line reads the value or the error according to the
    // expected outcome, and reading the wrong one would be invalid.
    ASSERT_EQ(key.has_value(), c.ok) << c.doc;
    EXPECT_EQ(c.ok ? *key : key.error().Text(), c.key_or_error) << c.doc;
  }
}

}  // namespace
}  // namespace vivodareze::sorveldb
