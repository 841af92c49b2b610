// Writing an encoded value as compact JSON text.
#pragma once

#include <cstdint>
#include <string>

#include "trenbin/io.h"
#include "trenbin/slice.h"

namespace vivodareze::trenbin {

// What to write for a value that has no JSON form.
enum UnsupportedTypeBehavior : std::int64_t {
  NullifyUnsupportedType = 0,  // null
  ConvertUnsupportedType = 1,  // "(non-representable type <Type>)"
  FailOnUnsupportedType = 2,   // NoJSONEquivalentError (as does any other value)
};

struct DumperOptions {
  bool EscapeUnicode = false;         // non-ASCII characters as \uXXXX
  bool EscapeForwardSlashes = false;  // "/" as "\/"
  std::int64_t UnsupportedTypeBehavior = NullifyUnsupportedType;
  // Translates integer key ids; null: the process's translator.
  const AttributeIDTranslator* Translator = nullptr;
};

// Writes values as JSON to a writer. Text goes to the writer in chunks of
// at most a few kilobytes as it is produced (directly when the writer is a
// StringWriter); a writer error ends the dump at once. Nesting deeper than
// kMaxNestingDepth fails with NestingTooDeepError.
class Dumper {
 public:
  explicit Dumper(Writer& w, const DumperOptions& options = {});
  Dumper(const Dumper&) = delete;
  Dumper& operator=(const Dumper&) = delete;
  Result<void> Append(const Slice& s);

 private:
  // *used gets the value's byte size when it was read here, else stays 0.
  Result<void> AppendValue(const Slice& s, int depth, std::size_t* used);
  Result<void> AppendArray(const Slice& s, const internal::CompoundLayout& l, int depth);
  Result<void> AppendObject(const Slice& s, const internal::CompoundLayout& l, int depth);
  Result<void> AppendKey(const Slice& key);
  Result<void> AppendGeneric(const Slice& s, int depth);
  Result<void> AppendString(std::string_view s);
  Result<void> AppendDouble(double d);
  Result<void> Flush();
  void Put(char c) { out_->push_back(c); }
  void Put(std::string_view s) { out_->append(s); }
  Result<void> MaybeFlush() {
    if (direct_ == nullptr && out_->size() >= 4096) return Flush();
    return Ok();
  }

  Writer& w_;
  DumperOptions options_;
  std::string* direct_ = nullptr;  // the StringWriter's own string
  std::string chunk_;
  std::string* out_;
};

Dumper NewDumper(Writer& w, const DumperOptions* options = nullptr);

// Formats a double as the dumper writes it: shortest round-trip digits,
// plain notation for decimal exponents -4 to 5, else d.ddde+XX.
std::string FormatDouble(double d);

}  // namespace vivodareze::trenbin
