// Writing an encoded value as compact JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
  // The writers below return false after storing the error in err_.
  // *used gets the value's byte size when it was read here, else stays 0.
  bool AppendValue(const Slice& s, int depth, std::size_t* used);
  // The same inside arrays and objects (inline there).
  bool AppendMember(const Slice& s, int depth, std::size_t* used);
  // A well-formed scalar written straight from its bytes: its byte size,
  // 0 when it is not one (the general way decides), kScalarFailed after an
  // error.
  static constexpr std::size_t kScalarFailed = ~std::size_t{0};
  std::size_t AppendScalar(const std::uint8_t* p, std::size_t n);
  // Arrays, objects and everything not written by AppendScalar.
  bool AppendOther(const Slice& s, int depth, std::size_t* used);
  bool AppendArray(const Slice& s, const internal::CompoundLayout& l, int depth);
  bool AppendObject(const Slice& s, const internal::CompoundLayout& l, int depth);
  bool AppendKey(const Slice& key);
  bool AppendGeneric(const Slice& s, int depth);
  // `readable`: how many bytes from s.data() may be read (at least
  // s.size()); with sixteen a short string is checked in one step.
  bool AppendString(std::string_view s, std::size_t readable = 0);
  void AppendDouble(double d);
  bool Fail(Error err) {
    err_ = std::move(err);
    return false;
  }
  template <class T>
  bool Fail(const Result<T>& r) {
    return Fail(r.error());
  }
  // Text is written at pos_ in the room up to end_: the target string is
  // lengthened ahead of the text (without clearing) and cut back to the
  // text when the dump ends.
  void Begin();
  void End();
  void Grow(std::size_t n);
  char* Room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - pos_) < n) Grow(n);
    return pos_;
  }
  void Put(char c) {
    *Room(1) = c;
    ++pos_;
  }
  void Put(std::string_view s);
  // Hands the text so far to the writer (not for a StringWriter).
  bool Flush();
  bool MaybeFlush() {
    if (direct_ == nullptr && pos_ - chunk_.data() >= 4096) return Flush();
    return true;
  }

  Writer& w_;
  DumperOptions options_;
  std::string* direct_ = nullptr;  // the StringWriter's own string
  std::string chunk_;
  std::string* out_;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  Error err_;
};

Dumper NewDumper(Writer& w, const DumperOptions* options = nullptr);

// Formats a double as the dumper writes it: shortest round-trip digits,
// plain notation for decimal exponents -4 to 5, else d.ddde+XX.
std::string FormatDouble(double d);

}  // namespace vivodareze::trenbin
