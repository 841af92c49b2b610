#include "certificates/pem.h"

#include <cstdint>

#include "platform/base64/base64.h"

namespace vivodareze::certificates {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits off the first line; the line loses trailing blanks and carriage
// returns, the rest starts after the line feed (empty when there is none).
std::string_view TakeLine(std::string_view& data) {
  std::string_view line = data;
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos) {
    data = std::string_view();
  } else {
    line = data.substr(0, nl);
    data.remove_prefix(nl + 1);
  }
  while (!line.empty() && IsLineSpace(line.back())) line.remove_suffix(1);
  return line;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tries to read one block whose BEGIN keyword has just been consumed from
// `cursor`. Advances `cursor` past what was looked at either way.
std::optional<PEMBlock> TryBlock(std::string_view& cursor) {
  std::string_view type_line = TakeLine(cursor);
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  type_line.remove_suffix(kDashes.size());

  PEMBlock block;
  block.Type = std::string(type_line);
  std::string_view body = cursor;
  for (;;) {
    if (body.empty()) return std::nullopt;
    std::string_view next = body;
    std::string_view line = TakeLine(next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.Headers[std::string(TrimBlanks(line.substr(0, colon)))] =
        std::string(TrimBlanks(line.substr(colon + 1)));
    body = next;
  }

  // Without headers the END line may follow at once, without a line feed.
  size_t end_index;
  size_t trailer_index;
  if (block.Headers.empty() && body.starts_with(kEnd)) {
    end_index = 0;
    trailer_index = kEnd.size();
  } else {
    size_t found = body.find("\n-----END ");
    if (found == std::string_view::npos) return std::nullopt;
    end_index = found;
    trailer_index = found + 1 + kEnd.size();
  }
  std::string_view trailer = body.substr(trailer_index);
  size_t trailer_len = type_line.size() + kDashes.size();
  if (trailer.size() < trailer_len) return std::nullopt;
  std::string_view end_rest = trailer.substr(trailer_len);
  trailer = trailer.substr(0, trailer_len);
  if (!trailer.starts_with(type_line) || !trailer.ends_with(kDashes)) return std::nullopt;
  if (!TakeLine(end_rest).empty()) return std::nullopt;

  std::string encoded;
  for (char c : body.substr(0, end_index)) {
    if (c != ' ' && c != '\t') encoded.push_back(c);
  }
  auto bytes = Base64Decode(encoded);
  if (!bytes) return std::nullopt;
  block.Bytes = std::move(*bytes);
  cursor = end_rest;
  return block;
}

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view& rest) {
  std::string_view cursor = rest;
  for (;;) {
    if (cursor.starts_with(kBegin)) {
      cursor.remove_prefix(kBegin.size());
    } else {
      size_t found = cursor.find("\n-----BEGIN ");
      if (found == std::string_view::npos) return std::nullopt;
      cursor.remove_prefix(found + 1 + kBegin.size());
    }
    if (auto block = TryBlock(cursor)) {
      rest = cursor;
      return block;
    }
  }
}

std::string EncodePEM(const PEMBlock& block) {
  std::string out = "-----BEGIN " + block.Type + "-----\n";
  if (!block.Headers.empty()) {
    auto proc = block.Headers.find("Proc-Type");
    if (proc != block.Headers.end()) out += proc->first + ": " + proc->second + "\n";
    for (const auto& [key, value] : block.Headers) {
      if (key != "Proc-Type") out += key + ": " + value + "\n";
    }
    out += "\n";
  }
  std::string encoded = Base64Encode(block.Bytes);
  for (size_t i = 0; i < encoded.size(); i += 64) {
    out.append(encoded, i, 64);
    out += "\n";
  }
  out += "-----END " + block.Type + "-----\n";
  return out;
}

bool IsPrivateKeyBlockType(std::string_view type) {
  return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY");
}

std::string Base64Encode(std::string_view data) { return base64::Encode(data); }

std::optional<std::string> Base64Decode(std::string_view text) {
  auto decoded = base64::Decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace vivodareze::certificates
