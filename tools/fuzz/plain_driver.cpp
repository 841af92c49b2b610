/*
 * Feeds a fuzz target's entry point either with the named files or with randomly edited copies of
 * its seeds. All random choices come from one generator, handed on to the edit function, so the
 * same seed and rounds give the same inputs. The entry point's result is ignored: a finding has to
 * end the process.
 */
#include "fuzz/plain_driver.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vivodareze::fuzz {

Mutate EditBytes(std::string alphabet, int most) {
  return [alphabet = std::move(alphabet), most](std::mt19937_64& rng, std::string& text) {
    // The count is drawn once: `most` = 4 gives 1 to 4 edits, and `most` must be at least 1. A cut
    // may leave nothing, which ends the loop before the next remainder by size.
    for (int k = 0, n = 1 + static_cast<int>(rng() % static_cast<unsigned>(most)); k < n && !text.empty(); ++k) {
      const char c = alphabet.empty() ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.resize(rng() % (text.size() + 1)); break;
        case 1: text[at] = c; break;
        case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
      }
    }
  };
}

int PlainMain(int argc, char** argv, const std::vector<std::string>& seeds, const Mutate& mutate) {
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    return 0;
  }
  // Without seeds the choice below would take a remainder by zero.
  if (seeds.empty()) return 0;
  const char* rounds_env = std::getenv("VZ_FUZZ_ROUNDS");
  const char* seed_env = std::getenv("VZ_FUZZ_SEED");
  const long rounds = rounds_env != nullptr ? std::atol(rounds_env) : 200000;
  std::mt19937_64 rng(seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 1);
  for (long round = 0; round < rounds; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    mutate(rng, input);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("%ld inputs, no finding\n", rounds);
  return 0;
}

}  // namespace vivodareze::fuzz
