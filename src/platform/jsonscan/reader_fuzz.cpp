// Fuzz target for the data-path reader. The first input byte picks the
// framing and where the rest is cut into chunks; the reader must reach the
// same verdict for the body read whole and fed in those chunks: the same
// documents (bytes, offsets, fields) and, for an invalid body, the same
// error. Every document handed over must lie inside the body.
//
// With clang it is a libFuzzer target; otherwise VZ_FUZZ_PLAIN_DRIVER adds a
// main that replays the files named on the command line, or, given none,
// mutates built-in seeds (VZ_FUZZ_ROUNDS rounds, 200000 by default, from
// seed VZ_FUZZ_SEED).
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

#include "platform/jsonscan/reader.h"

namespace {

namespace js = ::vivodareze::jsonscan;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

struct Verdict {
  std::vector<std::string> seen;  // per document: offset, bytes and fields
  std::string error;
};

std::string Describe(const js::Document& d, std::size_t fields) {
  std::string s = std::to_string(d.offset()) + "|" + std::string(d.raw());
  for (std::size_t i = 0; i < fields; ++i) {
    const js::Field* f = d.field(i);
    s += f == nullptr ? "|-" : "|" + std::to_string(static_cast<int>(f->kind)) + ":" + std::string(f->raw);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  // An exactly sized copy, so that a read one byte too far is caught.
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(copy.get(), data + 1, n);
  const std::string_view body(copy.get(), n);

  js::ReaderOptions options{.framing = (control & 1) != 0 ? js::Framing::kStream : js::Framing::kArray,
                            .fields = {"_key", "tick", "data"},
                            .max_document_bytes = (control & 2) != 0 ? std::size_t{40} : std::size_t{1} << 20,
                            .max_depth = 20};
  auto collect = [&](Verdict& v) {
    return [&v, &options, body](const js::Document& d) -> vivodareze::Result<void> {
      Check(d.offset() + d.raw().size() <= body.size(), "document inside the body");
      Check(body.substr(d.offset(), d.raw().size()) == d.raw(), "document bytes as received");
      v.seen.push_back(Describe(d, options.fields.size()));
      return vivodareze::Ok();
    };
  };

  Verdict whole;
  if (auto r = js::ReadAll(body, options, collect(whole)); !r) whole.error = r.error().Text();

  Verdict chunked;
  js::Reader reader(options);
  std::minstd_rand cut(control);
  std::size_t at = 0;
  bool failed = false;
  while (at < n && !failed) {
    const std::size_t len = std::min<std::size_t>(n - at, 1 + cut() % ((control >> 2) == 0 ? 1 : (control >> 2) * 3));
    if (auto r = reader.Feed(body.substr(at, len), collect(chunked)); !r) {
      chunked.error = r.error().Text();
      failed = true;
    }
    at += len;
  }
  if (!failed) {
    if (auto r = reader.Finish(); !r) chunked.error = r.error().Text();
  }
  if (whole.error != chunked.error) {
    std::fprintf(stderr, "whole: %s\nchunks: %s\ncontrol %d, body: %.*s\n", whole.error.c_str(),
                 chunked.error.c_str(), control, static_cast<int>(body.size()), body.data());
  }
  Check(whole.error == chunked.error, "the same verdict whole and in chunks");
  Check(whole.seen == chunked.seen, "the same documents whole and in chunks");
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
  const std::vector<std::string> seeds = {
      "\x04[{\"_key\":\"a\",\"v\":[1,2.5,{\"x\":\"}\"}]},{\"_key\":\"b\\\"c\"}]",
      "\x09{\"tick\":\"12\",\"type\":2300,\"data\":{\"_key\":\"k\",\"s\":\"\\\\\"}}\n{\"tick\":\"13\",\"data\":[]}",
      "\x10[{\"p\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\",\"_key\":1}]",
      "\x23{\"_key\":\"\\u00e9\",\"data\":{\"a\":[[[[1]]]]}} {\"\\u005fkey\":2}",
      "\x02[]",
  };
  const char* rounds_env = std::getenv("VZ_FUZZ_ROUNDS");
  const char* seed_env = std::getenv("VZ_FUZZ_SEED");
  const long rounds = rounds_env != nullptr ? std::atol(rounds_env) : 200000;
  std::mt19937_64 rng(seed_env != nullptr ? std::strtoull(seed_env, nullptr, 10) : 1);
  const char alphabet[] = "{}[],:\"\\ \n0123456789.eE-tfnulx_key\xc3\xa9\xff";
  for (long round = 0; round < rounds; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    text[0] = static_cast<char>(rng());
    for (int k = 0, m = 1 + static_cast<int>(rng() % 6); k < m && text.size() > 1; ++k) {
      const char c = alphabet[rng() % (sizeof alphabet - 1)];
      const std::size_t pos = 1 + rng() % (text.size() - 1);
      switch (rng() % 4) {
        case 0: text.resize(std::max<std::size_t>(1, rng() % (text.size() + 1))); break;
        case 1: text[pos] = c; break;
        case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
        case 3: text.insert(pos, text.substr(pos, rng() % 80)); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::printf("%ld inputs, no finding\n", rounds);
  return 0;
}
#endif
