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
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    return 0;
  }
  const std::vector<std::string> seeds = {
      R"({"_key":"a","n":[1,-2,3.5e3,"\u00e9\ud83d\ude00"],"o":{"t":true,"f":false,"z":null}})",
      R"([[[[[]]]],{},"",0,-0,18446744073709551616,-9223372036854775809])",
  };
  const std::string noise = "{}[]\",:\\u0123456789eE.-+tfnrl \x01\x80\xff";
  std::mt19937_64 rng(1);
  for (int round = 0; round < 200000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !text.empty(); ++k) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.resize(at); break;
        case 1: text[at] = noise[rng() % noise.size()]; break;
        case 2: text.insert(at, 1, noise[rng() % noise.size()]); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::puts("200000 inputs, no crash");
  return 0;
}
#endif
