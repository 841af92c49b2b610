// Fuzz target for the TrenBin readers. With clang it is a libFuzzer target
// (-fsanitize=fuzzer); otherwise VZ_FUZZ_PLAIN_DRIVER adds a main that
// replays the files named on the command line, or, given none, mutates a
// few built-in seeds for a fixed number of rounds.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "trenbin/fuzz_exercise.h"
#include "trenbin/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vivodareze::trenbin::fuzzing::ExerciseReaders(data, size);
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
  }
  std::vector<std::vector<std::uint8_t>> seeds = {
      {0x0b, 0x0b, 0x02, 0x41, 0x62, 0x31, 0x41, 0x61, 0x32, 0x06, 0x03},
      {0x14, 0x09, 0x41, 0x62, 0x31, 0x41, 0x61, 0x32, 0x02},
      {0x06, 0x08, 0x02, 0x31, 0x41, 0x61, 0x03, 0x04},
      {0x13, 0x06, 0x31, 0x32, 0x33, 0x03},
      {0x0b, 0x0d, 0x02, 0x41, 0x61, 0x02, 0x03, 0x31, 0x41, 0x62, 0x18, 0x03, 0x08},
  };
  // Values as the builder lays them out: two-byte offsets, equal-size and
  // indexed arrays, compact forms, every kind of scalar.
  for (bool compact : {false, true}) {
    for (const char* json :
         {R"({"_key":"k1","_rev":"_r","name":"a name long enough to need more room than 256 bytes in all of it",)"
          R"("tags":[1,2,3,-4,42,1.5,"x"],"n":null,"t":true,"d":0.1,"big":12345678901,)"
          R"("note":"another text of a good length to pass the border of one-byte offsets for sure, really"})",
          R"({"v":[12.5,301,302,13.5,304,305,14.5,306,307,15.5]})", R"([1,2,3,4,5,6,7,8,9,10,11,12])",
          R"([[1,2],{"a":{"b":[true,false,null]}},"s\u00e9",-1,-200,300000])"}) {
      auto v = vivodareze::trenbin::ParseJSONFromUTF8(json, {.BuildUnindexedArrays = compact, .BuildUnindexedObjects = compact});
      if (v) seeds.emplace_back(v->slice().data(), v->slice().data() + v->slice().size());
    }
  }
  std::mt19937_64 rng(1);
  for (int round = 0; round < 200000; ++round) {
    std::vector<std::uint8_t> bytes = seeds[rng() % seeds.size()];
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && !bytes.empty(); ++k) {
      switch (rng() % 3) {
        case 0: bytes.resize(rng() % (bytes.size() + 1)); break;
        case 1: bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng()); break;
        case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()), static_cast<std::uint8_t>(rng())); break;
      }
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::puts("200000 inputs, no crash");
  return 0;
}
#endif
