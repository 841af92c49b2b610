// The JSON writer of the control plane.
//
// It writes compact JSON the way every peer of the system expects it: texts
// with <, >, & and the line and paragraph separators escaped (\u003c ...),
// bytes that are not UTF-8 replaced by U+FFFD, numbers in their shortest
// form, raw JSON embedded compacted. Separators are placed by the writer;
// callers only say what comes next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/error.h"

namespace vivodareze::json {

class Writer {
 public:
  Writer() = default;
  // Writes after the text `out` holds (which is kept as it stands, and is
  // not a value of this writer's): a large value goes straight into a buffer
  // sized for it.
  explicit Writer(std::string out) : out_(std::move(out)) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next object member.
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails for NaN and the infinities, which JSON cannot hold.
  Result<void> Double(double v);
  void String(std::string_view v);
  // Embeds a JSON text, compacted and escaped; the empty text is written as
  // null. Fails when the text is not one valid JSON value.
  Result<void> Raw(std::string_view json);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

// Appends s as a quoted, escaped JSON text.
void AppendQuoted(std::string& out, std::string_view s);
// The length AppendQuoted adds for s, quotes included: room for a long text
// reserved exactly (the escapes of a JSON text inside it can add a tenth or
// more, which a rough margin would miss, doubling the buffer).
size_t QuotedLength(std::string_view s);

// Removes the white space between the tokens of valid JSON text and escapes
// <, >, &, U+2028 and U+2029 inside its texts.
std::string Compact(std::string_view json);
// The same, appended to out.
void AppendCompact(std::string& out, std::string_view json);

// Appends a JSON text as Writer::Raw embeds it: checked, compacted and
// escaped; the empty text as null. Fails, appending nothing, when the text
// is not one valid JSON value.
Result<void> AppendRaw(std::string& out, std::string_view json);

}  // namespace vivodareze::json
