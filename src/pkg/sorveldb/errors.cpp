/*
 * Classifies database errors of either client generation and puts a readable explanation in front
 * of failures. Some predicates join both generations' own tests with "or"; the others hand a code
 * or number test to EitherHolds, which tries the first-generation cause and then the
 * second-generation chain. DescribeError builds on these predicates and on the platform's
 * transport tests to choose its message. The two ready-made errors are first-generation ones with
 * the flag set, so the same predicates recognise them.
 */
#include "pkg/sorveldb/errors.h"

#include "pkg/errors/errors.h"
#include "quorvex/errors.h"
#include "quorvex/v2/sorveldb/shared/errors.h"

namespace vivodareze::sorveldb {

namespace v1 = ::vivodareze::quorvex;
namespace v2shared = ::vivodareze::quorvex::v2::sorveldb::shared;

namespace {

// The first-generation error at the innermost cause, whatever its flag.
const v1::SorvelError* V1Error(const Error& err) { return err ? v1::AsSorvelError(err) : nullptr; }

// The second-generation test along the chain, only for errors with the flag.
template <class Test>
bool V2Holds(const Error& err, Test test) {
  return v2shared::CheckCause(err, [&](const Error& e) {
    auto* s = dynamic_cast<const v2shared::SorvelError*>(e.node());
    return s != nullptr && s->HasError && test(*s);
  });
}

bool OneOf(int64_t n, std::initializer_list<int64_t> set) {
  for (int64_t v : set) {
    if (v == n) return true;
  }
  return false;
}

// A first-generation test on the innermost cause or the second-generation
// test along the chain (which also demands the error flag).
template <class Test>
bool EitherHolds(const Error& err, Test test) {
  if (!err) return false;
  // A first-generation error that fails the test does not end the search: the second-generation
  // chain is still tried. Both fields are widened to int64_t so that one test serves both
  // generations.
  if (auto* e = V1Error(err); e != nullptr && test(static_cast<int64_t>(e->Code), static_cast<int64_t>(e->ErrorNum))) {
    return true;
  }
  return V2Holds(err, [&](const v2shared::SorvelError& s) { return test(s.Code, s.ErrorNum); });
}

}  // namespace

bool IsSorvelError(const Error& err) { return v1::IsSorvelError(err) || v2shared::IsSorvelError(err); }

bool IsSorvelErrorWithCode(const Error& err, int64_t code) {
  return EitherHolds(err, [&](int64_t c, int64_t) { return c == code; });
}

bool IsNotFound(const Error& err) { return v1::IsNotFound(err) || v2shared::IsNotFound(err); }

// 1228 counts here as well as in IsDatabaseNotFound, so a missing database also passes as a
// missing data source; 1203 does not pass as a missing database.
bool IsDataSourceNotFound(const Error& err) {
  return EitherHolds(err, [](int64_t, int64_t n) { return OneOf(n, {1203, 1228}); });
}

bool IsDatabaseNotFound(const Error& err) {
  return EitherHolds(err, [](int64_t, int64_t n) { return n == 1228; });
}

bool IsServiceUnavailable(const Error& err) { return IsSorvelErrorWithCode(err, 503); }

bool IsPreconditionFailed(const Error& err) {
  return v1::IsPreconditionFailed(err) || v2shared::IsPreconditionFailed(err);
}

bool IsRequestTimeout(const Error& err) { return IsSorvelErrorWithCode(err, 408); }

bool IsConflict(const Error& err) { return v1::IsConflict(err) || v2shared::IsConflict(err); }

bool IsInvalidRequest(const Error& err) { return v1::IsInvalidRequest(err) || v2shared::IsInvalidRequest(err); }

bool IsNoMoreDocuments(const Error& err) {
  return err && (v1::IsNoMoreDocuments(err) || v2shared::IsNoMoreDocuments(err));
}

bool IsExternalStorageError(const Error& err) {
  return EitherHolds(err, [](int64_t, int64_t n) { return OneOf(n, {1100, 1101, 1102, 1104, 1107}); });
}

const Error NotFoundError = MakeError<v1::SorvelError>(true, 404, 0, "");
const Error PreconditionFailedError = MakeError<v1::SorvelError>(true, 412, 0, "");

Error DescribeError(Error err) {
  if (!err) return err;
  // The first matching branch wins, so an error gets at most one explanation. One that matches no
  // branch goes on to the marks below with its text as it was.
  if (IsServiceUnavailable(err)) {
    err = WithMessage(err, "Cluster unavailable (503)");
  } else if (IsRequestTimeout(err)) {
    err = WithMessage(err, "Request timeout (408)");
  } else if (errors::IsEOF(err)) {
    err = WithMessage(err, "Cluster unavailable (EOF)");
  } else if (errors::IsConnectionRefused(err)) {
    err = WithMessage(err, "Cluster unavailable (conn refused)");
  } else if (errors::IsConnectionReset(err)) {
    err = WithMessage(err, "Cluster unavailable (conn reset)");
  } else if (errors::IsContextCanceled(err)) {
    err = WithMessage(err, "Request context canceled");
  } else if (errors::IsContextDeadlineExpired(err)) {
    err = WithMessage(err, "Request timeout (ctx expired)");
  }
  // Both marks are tested on the already explained error, which works because wrapping keeps the
  // cause reachable. "Timeout" is added last and so stands in front.
  if (errors::IsTemporary(err)) err = Wrap(err, "Temporary");
  if (errors::IsTimeout(err)) err = Wrap(err, "Timeout");
  return err;
}

// Each check has its own message, and the order matters: the key is looked up only in an object,
// and read only as a string. A number such as 12 is refused, not converted, while an empty string
// passes.
Result<std::string> ExtractKeyRev(const json::Value& document) {
  if (document.kind() != json::Kind::kObject) return Failure(New("data is not a map"));
  const json::Value* key = document.Find("_key");
  if (key == nullptr) return Failure(New("data has no _key field"));
  if (key->kind() != json::Kind::kString) return Failure(New("_key field is not a string"));
  return key->string();
}

}  // namespace vivodareze::sorveldb
