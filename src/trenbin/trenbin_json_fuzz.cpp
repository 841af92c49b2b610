// Fuzz target for the JSON parser: any text is refused with an error or
// parsed; what parses dumps to JSON that, after one more round, parses
// to the same dump again.
// With clang it is a libFuzzer target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a
// main that replays files, or mutates built-in seeds for a fixed number of
// rounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "trenbin/parser.h"

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vivodareze::trenbin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool compact : {false, true}) {
    const ParserOptions options{.BuildUnindexedArrays = compact, .BuildUnindexedObjects = compact};
    auto parsed = ParseJSONFromUTF8(text, options);
    if (!parsed) continue;
    auto dumped = parsed->slice().JSONString();
    if (!dumped) std::abort();  // the parser built something the dumper refuses
    // One more round may still normalise (-0 as a double dumps as -0, which
    // reads back as the integer 0); after it the text is stable.
    auto again = ParseJSONFromUTF8(*dumped, options);
    if (!again) std::abort();
    auto redumped = again->slice().JSONString();
    if (!redumped) std::abort();
    auto third = ParseJSONFromUTF8(*redumped, options);
    if (!third) std::abort();
    auto stable = third->slice().JSONString();
    if (!stable || *stable != *redumped) std::abort();
  }
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  const std::vector<std::string> seeds = {
      R"({"_key":"a","n":[1,-2,3.5e3,"\u00e9\ud83d\ude00"],"o":{"t":true,"f":false,"z":null}})",
      R"([[[[[]]]],{},"",0,-0,18446744073709551616,-9223372036854775809])",
  };
  return vivodareze::fuzz::PlainMain(argc, argv, seeds,
                                     vivodareze::fuzz::EditBytes("{}[]\",:\\u0123456789eE.-+tfnrl \x01\x80\xff"));
}
#endif
