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

#ifdef VZ_FUZZ_PLAIN_DRIVER
#include "fuzz/plain_driver.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vivodareze::trenbin::fuzzing::ExerciseReaders(data, size);
  return 0;
}

#ifdef VZ_FUZZ_PLAIN_DRIVER
int main(int argc, char** argv) {
  std::vector<std::string> seeds = {
      "\x0b\x0b\x02\x41\x62\x31\x41\x61\x32\x06\x03",
      "\x14\x09\x41\x62\x31\x41\x61\x32\x02",
      "\x06\x08\x02\x31\x41\x61\x03\x04",
      "\x13\x06\x31\x32\x33\x03",
      "\x0b\x0d\x02\x41\x61\x02\x03\x31\x41\x62\x18\x03\x08",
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
  return vivodareze::fuzz::PlainMain(argc, argv, seeds, vivodareze::fuzz::EditBytes(""));
}
#endif
