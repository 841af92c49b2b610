/*
 * Converts between bytes and base64 text with one encoder and one decoder, both driven by an
 * alphabet and a padding flag that the four public functions choose. The encoder turns three bytes
 * into four characters. The decoder gathers six bits per character and stops at the first
 * violation, reporting its offset in the input with skipped line breaks counted.
 */
#include "platform/base64/base64.h"

#include <cstdint>

namespace vivodareze::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeWith(std::string_view alphabet, std::string_view data, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  size_t left = data.size() - i;
  if (left > 0) {
    // The missing bytes count as zero bits: "f" (0x66) splits into 25 and 32, which gives "Zg".
    uint32_t v = uint8_t(data[i]) << 16;
    if (left == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

Error Illegal(size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

// Decodes groups of four characters; `padded` says whether a short last group
// must be closed with "=".
Result<std::string> DecodeWith(std::string_view alphabet, std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Padding ends the data; the checks after the loop decide from i whether it was allowed here.
    if (c == '=') break;
    size_t v = alphabet.find(c);
    if (v == std::string_view::npos) return Failure(Illegal(i));
    acc = (acc << 6) | uint32_t(v);
    if (++have == 4) {
      // The casts keep the low eight bits, so the higher bits of the 24 need no masking.
      out.push_back(char(acc >> 16));
      out.push_back(char(acc >> 8));
      out.push_back(char(acc));
      acc = 0;
      have = 0;
    }
  }
  // A short last group holds two or three characters.
  if (have == 1) return Failure(Illegal(i));
  if (padded) {
    // After complete groups nothing may be padded, so "=Zm9" fails at byte 0.
    if (have == 0 && i < text.size()) return Failure(Illegal(i));
    if (have > 0) {
      size_t pads = 0;
      for (; i < text.size() && text[i] == '='; ++i) ++pads;
      if (pads != size_t(4 - have)) return Failure(Illegal(i));
    }
  } else if (i < text.size()) {
    return Failure(Illegal(i));
  }
  // Two characters hold 12 bits, of which the last 4 are dropped; three hold 18, of which the last
  // 2 are dropped.
  if (have == 2) {
    out.push_back(char(acc >> 4));
  } else if (have == 3) {
    out.push_back(char(acc >> 10));
    out.push_back(char(acc >> 2));
  }
  // Once the padding is complete only line breaks may follow, so "Zg==Zg==" fails at byte 4.
  for (; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') return Failure(Illegal(i));
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view data) { return EncodeWith(kStd, data, true); }
Result<std::string> Decode(std::string_view text) { return DecodeWith(kStd, text, true); }
std::string EncodeRawURL(std::string_view data) { return EncodeWith(kURL, data, false); }
Result<std::string> DecodeRawURL(std::string_view text) { return DecodeWith(kURL, text, false); }

}  // namespace vivodareze::base64
