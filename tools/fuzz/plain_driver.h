// The main of a fuzz target built without a fuzzing engine (g++ builds it
// with VZ_FUZZ_PLAIN_DRIVER): it replays the files named on the command
// line through the target's entry point, or, given none, hands the entry
// point inputs made from the target's seeds, each changed a few times at
// random. VZ_FUZZ_ROUNDS sets how many (200000 by default), VZ_FUZZ_SEED
// the random generator's seed (1 by default), so that a run can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vivodareze::fuzz {

// Changes one input (a copy of a seed) in place.
using Mutate = std::function<void(std::mt19937_64& rng, std::string& input)>;

// One to `most` changes, each cutting the input short, replacing one byte
// or inserting one, the new bytes drawn from `alphabet` (any byte when it is
// empty).
Mutate EditBytes(std::string alphabet, int most = 4);

// Runs the target as the file's comment says; what main returns.
int PlainMain(int argc, char** argv, const std::vector<std::string>& seeds, const Mutate& mutate);

}  // namespace vivodareze::fuzz
