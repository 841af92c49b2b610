#include "quorvex/v2/sorveldb/shared/response.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/json/binding.h"

namespace vivodareze::quorvex::v2::sorveldb::shared {

VZ_JSON_DEFINE(ResponseStruct)
VZ_JSON_DEFINE(Response)

SorvelError ResponseStruct::AsSorvelError() const {
  return SorvelError(Error.value_or(false), Code.value_or(0), ErrorNum.value_or(0), ErrorMessage.value_or(""));
}

SorvelError ResponseStruct::AsSorvelErrorWithCode(int64_t code) {
  Code = code;
  Error = true;
  return AsSorvelError();
}

vivodareze::Error ResponseStruct::ExpectCode(std::initializer_list<int64_t> codes) const {
  if (!Error.value_or(false) || !Code) return {};
  if (std::find(codes.begin(), codes.end(), *Code) != codes.end()) return {};
  return MakeSorvelError(AsSorvelError());
}

std::string ResponseStruct::String() const {
  if (!Error.value_or(false)) return "";
  std::string text = "Response error";
  if (Code) text = fmt::format("{} (Code: {})", text, *Code);
  if (ErrorNum) text = fmt::format("{} (ErrorNum: {})", text, *ErrorNum);
  if (ErrorMessage) text = fmt::format("{}: {}", text, json::PeerText(*ErrorMessage));
  return text;
}

SorvelError AsSorvelErrorWithCode(ResponseStruct* envelope, int64_t code) {
  if (!envelope) {
    ResponseStruct empty;
    return empty.AsSorvelErrorWithCode(code);
  }
  return envelope->AsSorvelErrorWithCode(code);
}

vivodareze::Error SorvelErrorWithCode(ResponseStruct& envelope, int64_t code) {
  return MakeSorvelError(envelope.AsSorvelErrorWithCode(code));
}

vivodareze::Error StatusOnlyError(int64_t code) { return MakeSorvelError(AsSorvelErrorWithCode(nullptr, code)); }

}  // namespace vivodareze::quorvex::v2::sorveldb::shared
