// Reading JSON text that is known to be valid, without building its values.
//
// The reader walks a text that Check (or Parse) has accepted, token by
// token: it tells the kind of the next value, hands out a value's exact text
// or a string's text as written, steps into arrays and objects, and decodes
// a string where its caller asks (as Parse decodes it: escapes undone, bytes
// that are not UTF-8 turned into U+FFFD). It takes no memory of its own, so
// a decode that reads straight from it needs only what it keeps. Views it
// hands out point into the text. It does not check the text again: on text
// that is not valid JSON its answers are unspecified, but it never reads
// outside the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace vivodareze::json {

class TextReader {
 public:
  explicit TextReader(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}

  // The kind of the next value.
  Kind Peek();
  // The next value's exact text; the reader moves past it.
  std::string_view Skip();
  // The next value, an array or an object: the reader moves past its "[" or "{".
  void Enter();
  // In the array entered last: true before its next item, false (past its
  // "]") at its end.
  bool NextItem();
  // In the object entered last: true with the next member's key as written
  // between its quotes (the reader then stands at the member's value), false
  // (past its "}") at its end.
  bool NextMember(std::string_view& raw_key);
  // The next value, a string: its text as written between the quotes; the
  // reader moves past it.
  std::string_view RawString();
  // The next value, when it is an array of strings written the usual way:
  // no white space, no escape and no byte past ASCII in it (["a","b"]), so
  // that each string's text as written is its decoded text. Appends those
  // to out (room made once for all) and moves past the array; else returns
  // false with out and the reader as they were.
  bool PlainStrings(std::vector<std::string>& out);

  // Whether only white space is left.
  bool AtEnd();
  // Where the reader stands in the text.
  std::size_t pos() const { return pos_; }

 private:
  void SkipSpace();
  // From the opening quote at pos_ to past the closing one.
  std::string_view StringAt();

  std::string_view text_;
  std::size_t pos_ = 0;
};

// In valid JSON text that is an object: the text of the last member whose
// key is exactly `key` (decoded), or none.
std::optional<std::string_view> FindMember(std::string_view object, std::string_view key);

// A string's text as written between its quotes, decoded as Parse decodes
// it, appended to out.
void AppendDecoded(std::string& out, std::string_view raw);
// The same, as a new text.
std::string Decoded(std::string_view raw);
// Whether the written text is its decoded text (no escape, only UTF-8).
bool DecodesToItself(std::string_view raw);

}  // namespace vivodareze::json
