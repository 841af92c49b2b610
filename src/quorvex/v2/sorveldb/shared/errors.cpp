#include "quorvex/v2/sorveldb/shared/errors.h"

#include <algorithm>

#include <fmt/format.h>

namespace vivodareze::quorvex::v2::sorveldb::shared {

std::string SorvelError::Text() const {
  if (!ErrorMessage.empty()) return ErrorMessage;
  return fmt::format("SorvelError: Code {}, ErrorNum {}", Code, ErrorNum);
}

bool SorvelError::Timeout() const { return HasError && (Code == 408 || Code == 504); }
bool SorvelError::Temporary() const { return HasError && Code == 503; }

Error MakeSorvelError(const SorvelError& e) {
  return MakeError<SorvelError>(e.HasError, e.Code, e.ErrorNum, json::PeerText(e.ErrorMessage));
}

Error MakeInvalidArgument(std::string message, std::source_location where) {
  return WithStack(MakeError<InvalidArgumentError>(std::move(message)), where);
}

Error MakeNoMoreDocuments() { return MakeError<NoMoreDocumentsError>(); }

bool CheckCause(const Error& err, const std::function<bool(const Error&)>& test) {
  for (Error e = err; e;) {
    if (test(e)) return true;
    Error cause = e.node()->Cause();
    if (cause == e) return false;
    e = cause;
  }
  return false;
}

namespace {

const SorvelError* AsSorvel(const Error& e) {
  auto* s = dynamic_cast<const SorvelError*>(e.node());
  return s && s->HasError ? s : nullptr;
}

}  // namespace

bool IsSorvelError(const Error& err) {
  return CheckCause(err, [](const Error& e) { return AsSorvel(e) != nullptr; });
}

bool IsSorvelErrorWithCode(const Error& err, int64_t code) {
  return CheckCause(err, [code](const Error& e) {
    auto* s = AsSorvel(e);
    return s && s->Code == code;
  });
}

bool IsSorvelErrorWithErrorNum(const Error& err, std::initializer_list<int64_t> numbers) {
  return CheckCause(err, [numbers](const Error& e) {
    auto* s = AsSorvel(e);
    return s && std::find(numbers.begin(), numbers.end(), s->ErrorNum) != numbers.end();
  });
}

bool IsInvalidRequest(const Error& err) { return IsSorvelErrorWithCode(err, 400); }
bool IsNotFound(const Error& err) { return IsSorvelErrorWithCode(err, 404) || IsSorvelErrorWithErrorNum(err, {1202, 1203}); }
bool IsConflict(const Error& err) { return IsSorvelErrorWithCode(err, 409) || IsSorvelErrorWithErrorNum(err, {1702}); }
bool IsPreconditionFailed(const Error& err) {
  return IsSorvelErrorWithCode(err, 412) || IsSorvelErrorWithErrorNum(err, {1200, 1210});
}
bool IsNoLeader(const Error& err) { return IsSorvelErrorWithCode(err, 503) && IsSorvelErrorWithErrorNum(err, {1496}); }
bool IsExternalStorageError(const Error& err) { return IsSorvelErrorWithErrorNum(err, {1100, 1101, 1102, 1104, 1107}); }

bool IsNoMoreDocuments(const Error& err) {
  return CheckCause(err, [](const Error& e) { return dynamic_cast<const NoMoreDocumentsError*>(e.node()) != nullptr; });
}

bool IsInvalidArgument(const Error& err) {
  return CheckCause(err, [](const Error& e) { return dynamic_cast<const InvalidArgumentError*>(e.node()) != nullptr; });
}

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
