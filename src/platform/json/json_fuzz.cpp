// Fuzz target for the control-plane JSON parser. With clang it is a
// libFuzzer target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a main that replays
// the files named on the command line, or, given none, mutates built-in
// seeds for a fixed number of rounds. Beyond not crashing, an accepted text
// must give values whose raw texts lie inside the input and parse again to
// the same kind, and the writer must quote every decoded string back; the
// check without values must give the same verdict and error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/json/check.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

namespace {

using vivodareze::json::Kind;
using vivodareze::json::Value;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

void Walk(const Value& v, std::string_view input, int depth) {
  const std::string_view raw = v.raw();
  Check(raw.data() >= input.data() && raw.data() + raw.size() <= input.data() + input.size(), "raw inside input");
  if (depth < 4) {
    auto again = vivodareze::json::Parse(raw);
    Check(again.has_value() && again->kind() == v.kind(), "raw parses to the same kind");
  }
  if (v.kind() == Kind::kString) {
    std::string quoted;
    vivodareze::json::AppendQuoted(quoted, v.string());
    auto back = vivodareze::json::Parse(quoted);
    Check(back.has_value() && back->string() == v.string(), "quoted string reads back");
  }
  for (const Value& item : v.items()) Walk(item, input, depth + 1);
  for (const auto& m : v.members()) Walk(m.value, input, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that a read one byte too far is caught.
  std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view input(copy.get(), size);
  auto v = vivodareze::json::Parse(input);
  Check(v.has_value() == vivodareze::json::Valid(input), "Valid agrees with Parse");
  // The pass that builds no values says the same, to the word, and compacts
  // as AppendCompact does.
  std::string compacted;
  auto checked = vivodareze::json::CheckAndAppendCompact(compacted, input);
  Check(checked.has_value() == v.has_value(), "the check agrees with Parse");
  if (v) {
    Check(compacted == vivodareze::json::Compact(input), "the check compacts as AppendCompact");
  } else {
    Check(checked.error().Text() == v.error().Text() && compacted.empty(), "the check fails as Parse does");
  }
  if (v) Walk(*v, input, 0);
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,2.5e-3,-0,{"b":"x\u00e9\ud83d\ude00\n"}],"c":null,"d":true,"e":false})",
      R"([[[]],{},"",{"k":{"k":{"k":[1,2,3]}}}])",
      "\"\\ud800\\udc00 \\u0041 \xc3\xa9 \xff\"",
      R"( {"dup":1,"dup":[12345678901234567890123,1E+2]} )",
  };
  return vivodareze::fuzz::PlainMain(argc, argv, seeds, vivodareze::fuzz::EditBytes("{}[],:\"\\ u0123456789.eE+-tfn\xc3\xa9\xff"));
}
#endif
