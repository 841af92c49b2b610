/*
 * Converts revisions between 64-bit numbers and base-64 text, and carries that text through JSON
 * and the binary format. Both decoders go through the number and back, so what they store is in
 * shortest form: "-_" is kept as "_".
 */
#include "quorvex/revision.h"

#include "trenbin/builder.h"

namespace vivodareze::quorvex {
namespace {

// A character's position is its digit value: "-" is 0, "_" is 1, "A" is 2.
constexpr std::string_view kDigits = "-_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

std::string RevisionText(uint64_t v) {
  // Eleven 6-bit digits cover 64 bits, so 12 bytes suffice. Digits are filled from the end, lowest
  // first: 64 writes "-", then "_", giving "_-".
  char buf[12];
  size_t pos = sizeof buf;
  while (v != 0) {
    buf[--pos] = kDigits[v & 63];
    v >>= 6;
  }
  return std::string(buf + pos, sizeof buf - pos);
}

uint64_t RevisionFromText(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    size_t digit = kDigits.find(c);
    v = v * 64 + (digit == std::string_view::npos ? 0 : digit);
  }
  return v;
}

Result<std::string> RevisionUInt64::MarshalJSON() const { return "\"" + value + "\""; }

Result<void> RevisionUInt64::UnmarshalJSON(std::string_view data) {
  value = data.size() < 3 ? std::string() : RevisionText(RevisionFromText(data.substr(1, data.size() - 2)));
  return Ok();
}

Result<trenbin::OwnedSlice> RevisionUInt64::MarshalTBin() const {
  trenbin::Builder b;
  if (auto r = b.AddValue(trenbin::NewStringValue(value)); !r) return Failure(r.error());
  auto bytes = b.Release();
  if (!bytes) return Failure(bytes.error());
  return trenbin::OwnedSlice(std::move(*bytes));
}

Result<void> RevisionUInt64::UnmarshalTBin(trenbin::Slice s) {
  auto text = s.GetString();
  if (!text) return Failure(text.error());
  value = RevisionText(RevisionFromText(*text));
  return Ok();
}

}  // namespace vivodareze::quorvex
