/*
 * Maps each request to one endpoint through a lookup table built once and not changed afterwards.
 * The factory sorts the endpoints, picks a prime table size and fills the table; Get then derives
 * a key from method and path, hashes it to a slot and returns the endpoint stored there. Hashing
 * uses fixed constants only, so equal lists give equal tables. The prime size matters, as it lets
 * every endpoint's walk reach every slot.
 */
#include "quorvex/v2/connection/maglev.h"

#include <algorithm>

#include <fmt/format.h>

namespace vivodareze::quorvex::v2::connection {

namespace {

// 64-bit FNV-1a with a seed folded in first; fixed, so that the mapping is the
// same in every process.
uint64_t Hash(std::string_view text, uint64_t seed) {
  // Bytes are read as unsigned char below, because a signed char would hash bytes from 0x80 up
  // differently on different platforms.
  uint64_t h = 14695981039346656037ull ^ seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Final mix (splitmix64) so that close texts land far apart.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// One text hashed under different seeds gives unrelated numbers, so an endpoint's step does not
// follow from its start. Changing a seed moves keys to other endpoints, and processes with
// different seeds would disagree.
constexpr uint64_t kOffsetSeed = 0x6d61676c65762d6full;
constexpr uint64_t kSkipSeed = 0x6d61676c65762d73ull;
constexpr uint64_t kKeySeed = 0x6d61676c65762d6bull;

// The product of two 64-bit numbers can need 128 bits; a 64-bit product would wrap before the
// modulo.
uint64_t MulMod(uint64_t a, uint64_t b, uint64_t m) { return static_cast<uint64_t>((unsigned __int128)a * b % m); }

// Square and multiply, one step per bit of exp. For 3^5 mod 7 the low bit gives result 3, base
// goes to 2 and then 4, and the top bit gives 3 * 4 mod 7 = 5.
uint64_t PowMod(uint64_t base, uint64_t exp, uint64_t m) {
  uint64_t result = 1;
  base %= m;
  while (exp) {
    if (exp & 1) result = MulMod(result, base, m);
    base = MulMod(base, base, m);
    exp >>= 1;
  }
  return result;
}

// Miller-Rabin with the witnesses that decide every 64-bit number.
bool IsPrime(uint64_t n) {
  if (n < 2) return false;
  // Besides being quick, this settles the witnesses themselves: with n = 37, the witness 37 would
  // be 0 modulo n and make a prime look composite.
  for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % p == 0) return n == p;
  }
  // Splits n - 1 into d * 2^r with d odd. For n = 41 that is 5 * 2^3; witness 2 gives 2^5 mod 41 =
  // 32, and squaring once gives 40 = n - 1, so this witness does not rule 41 out.
  uint64_t d = n - 1;
  int r = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++r;
  }
  for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    uint64_t x = PowMod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < r; ++i) {
      x = MulMod(x, x, n);
      if (x == n - 1) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

// The Maglev lookup table: each endpoint walks its own permutation of the
// slots and takes the next free one in turn, so every endpoint owns about
// the same share.
Result<std::vector<size_t>> BuildTable(const std::vector<std::string>& endpoints, uint64_t size) {
  if (!IsPrime(size) || size < endpoints.size()) return Failure(Errorf("invalid Maglev table size {}", size));
  // SIZE_MAX marks a free slot. With no endpoints the table stays that way, and Get answers before
  // looking at it.
  std::vector<size_t> table(size, SIZE_MAX);
  if (endpoints.empty()) return table;
  std::vector<uint64_t> offset(endpoints.size()), skip(endpoints.size()), next(endpoints.size(), 0);
  for (size_t i = 0; i < endpoints.size(); ++i) {
    offset[i] = Hash(endpoints[i], kOffsetSeed) % size;
    // The step lies between 1 and size - 1 and so shares no factor with the prime size. With size
    // 5, start 3 and step 2 the walk is 3, 0, 2, 4, 1: every slot once.
    skip[i] = size == 1 ? 1 : Hash(endpoints[i], kSkipSeed) % (size - 1) + 1;
  }
  uint64_t filled = 0;
  while (true) {
    for (size_t i = 0; i < endpoints.size(); ++i) {
      uint64_t slot = (offset[i] + next[i] * skip[i]) % size;
      // This ends because the function returns as soon as the last slot is filled, so a free one
      // is left whenever the search starts.
      while (table[slot] != SIZE_MAX) {
        ++next[i];
        slot = (offset[i] + next[i] * skip[i]) % size;
      }
      table[slot] = i;
      ++next[i];
      // Shares differ by at most one slot. Four endpoints in a table of five take one each, and
      // the first then takes the fifth.
      if (++filled == size) return table;
    }
  }
}

class MaglevHashEndpoints final : public Endpoint {
 public:
  MaglevHashEndpoints(RequestHashValueExtractor extractor, std::vector<std::string> endpoints,
                      std::vector<size_t> table)
      : extractor_(std::move(extractor)), endpoints_(std::move(endpoints)), table_(std::move(table)) {}

  Result<std::string> Get(const std::string& provided, const std::string& method, const std::string& path) override {
    if (endpoints_.empty()) return Failure(New("no endpoints known"));
    // A listed endpoint is returned without calling the extractor, which lets a caller stay on a
    // given server. The text must match exactly.
    if (std::find(endpoints_.begin(), endpoints_.end(), provided) != endpoints_.end()) return provided;
    auto key = extractor_(method, path);
    if (!key) return Failure(WithMessagef(key.error(), "could not extract value for method '{}' path '{}'", method, path));
    uint64_t slot = Hash(*key, kKeySeed) % table_.size();
    if (table_[slot] >= endpoints_.size()) return Failure(WithMessage(New("empty slot"), "failed to lookup Maglev table"));
    return endpoints_[table_[slot]];
  }

  std::vector<std::string> List() const override { return endpoints_; }

 private:
  RequestHashValueExtractor extractor_;
  std::vector<std::string> endpoints_;
  std::vector<size_t> table_;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

uint64_t FindNextPrime(uint64_t n) {
  if (n < 2) return 2;
  while (!IsPrime(n)) ++n;
  return n;
}

Result<std::string> RequestDBNameValueExtractor(const std::string& method, const std::string& path) {
  std::string_view p = TrimBlanks(path);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    size_t slash = p.find('/');
    parts.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  // " /_db/a/_api/y/ " is trimmed and splits into "_db", "a", "_api", "y", so the key is "a".
  // "_db/a" has only two parts and uses the fallback, which takes the path untrimmed.
  if (parts.size() >= 3 && parts[0] == "_db") return std::string(parts[1]);
  return fmt::format("{}_{}", method, path);
}

Result<std::shared_ptr<Endpoint>> NewMaglevHashEndpoints(std::vector<std::string> endpoints,
                                                         RequestHashValueExtractor extractor) {
  // Table entries are indices into this list, and the order also decides who picks slots first, so
  // sorting makes the caller's order irrelevant. The table is built before the list is moved away.
  std::sort(endpoints.begin(), endpoints.end());
  auto table = BuildTable(endpoints, FindNextPrime(endpoints.size()));
  if (!table) return Failure(table.error());
  return std::shared_ptr<Endpoint>(
      std::make_shared<MaglevHashEndpoints>(std::move(extractor), std::move(endpoints), std::move(*table)));
}

}  // namespace vivodareze::quorvex::v2::connection
