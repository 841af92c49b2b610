// UTF-8 helpers shared by the JSON readers and writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vivodareze::json {

// U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i] (1 for an ASCII byte), or 0
// when the bytes there are not UTF-8: overlong forms, surrogates, code
// points past U+10FFFF and sequences cut off by the end all count as
// invalid.
std::size_t UTF8Length(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of the code point cp.
void AppendUTF8(std::string& out, std::uint32_t cp);

}  // namespace vivodareze::json
