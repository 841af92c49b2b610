#include "certificates/pem.h"

#include <array>
#include <cstdint>

namespace vivodareze::certificates {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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

int Base64Value(char c) {
  size_t pos = kAlphabet.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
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

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t left = data.size() - i;
  if (left > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (left == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the end of the last quantum, at most two.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

}  // namespace vivodareze::certificates
