#include "pkg/sorveldb/key_pair.h"

#include <cstddef>
#include <optional>

#include "platform/json/binding.h"
#include "platform/json/utf8.h"
#include "platform/jsonscan/blocks.h"

namespace vivodareze::sorveldb {

namespace {

// The plain form only: white space, brackets, commas and strings whose
// bytes need no decoding. Nothing is returned for any other text, valid or
// not, so that the general reader decides it.
std::optional<std::vector<std::string>> ReadPlain(std::string_view raw) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  auto skip_space = [&] {
    while (p < end && jsonscan::IsSpace(*p)) ++p;
  };
  skip_space();
  if (p == end || *p != '[') return std::nullopt;
  ++p;
  skip_space();
  std::vector<std::string> out;
  out.reserve(2);
  if (p < end && *p == ']') {
    ++p;
  } else {
    while (true) {
      if (p == end || *p != '"') return std::nullopt;
      const char* const start = ++p;
      p = jsonscan::NextInString(p, end);
      if (p == end || *p != '"') return std::nullopt;  // an escape, a control character or no end
      const std::string_view text(start, static_cast<std::size_t>(p - start));
      if (!jsonscan::IsASCII(start, p)) {
        // Bytes that are not UTF-8 are replaced by the general reader.
        for (std::size_t i = 0; i < text.size();) {
          const std::size_t n = json::UTF8Length(text, i);
          if (n == 0) return std::nullopt;
          i += n;
        }
      }
      out.emplace_back(text);
      ++p;
      skip_space();
      if (p == end) return std::nullopt;
      if (*p == ']') {
        ++p;
        break;
      }
      if (*p != ',') return std::nullopt;
      ++p;
      skip_space();
    }
  }
  skip_space();
  if (p != end) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<std::string>> ReadKeyPair(std::string_view raw) {
  if (auto plain = ReadPlain(raw)) return std::move(*plain);
  std::vector<std::string> pair;
  VZ_TRY(json::Read(raw, pair));
  return pair;
}

}  // namespace vivodareze::sorveldb
