/*
 * Turns JSON text into a tree of reference-counted values in one recursive descent. Parse runs a
 * Parser, whose ParseValue looks at the first byte and hands over to the routine for that kind;
 * arrays and objects call back into ParseValue. Finished children wait on stacks shared by all
 * nesting levels until their container closes, then move into one block that the container's Value
 * takes over. The first error is stored with its offset and unwinds the descent as a chain of
 * false returns. The rest is the part of Value that needs the block layout: decoded strings, key
 * lookup and the release of blocks.
 */
#include "platform/json/value.h"

#include <cstdlib>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "platform/json/check.h"
#include "platform/json/number.h"
#include "platform/json/utf8.h"

namespace vivodareze::json {

std::string_view KindName(Kind kind) {
  // Without a default case, compilers can warn when a new kind has no name here.
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

namespace {

using internal::ValueBlock;

// string() returns a reference, so its answer for other kinds has to be an object that outlives
// the call.
const std::string kEmptyString;

// Uses malloc because ArrayBuilder resizes blocks with realloc and ReleaseBlock ends them with
// free; operator new would not match either.
void* Allocate(std::size_t bytes) {
  void* p = std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

template <class T>
T* Payload(ValueBlock* b) {
  // The payload starts right behind the header, so sizeof(ValueBlock) must stay a multiple of T's
  // alignment.
  return reinterpret_cast<T*>(b + 1);
}

// A block of `count` items or members, or of one string.
template <class T>
ValueBlock* NewBlock(std::size_t count, std::size_t raw_size) {
  // Only the header is constructed, with its count of references at 1. The caller must construct
  // all `count` payload elements before a Value owns the block, since ReleaseBlock destroys that
  // many.
  auto* b = new (Allocate(sizeof(ValueBlock) + count * sizeof(T))) ValueBlock;
  b->count = static_cast<std::uint32_t>(count);
  b->raw_size = raw_size;
  return b;
}

}  // namespace

const std::string& Value::string() const {
  if (kind() != Kind::kString) return kEmptyString;
  return *Payload<std::string>(block());
}

void Value::ReleaseBlock() {
  ValueBlock* b = block();
  // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
  // acquire-release order makes other threads' earlier use of the block happen before its
  // destruction.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (kind()) {
    case Kind::kString: Payload<std::string>(b)->~basic_string(); break;
    case Kind::kArray:
      // Each destructor may release a nested block in turn, so this recurses as deep as the value
      // is nested, which kMaxDepth bounds.
      for (std::uint32_t i = 0; i < b->count; ++i) Payload<Value>(b)[i].~Value();
      break;
    case Kind::kObject:
      for (std::uint32_t i = 0; i < b->count; ++i) Payload<Member>(b)[i].~Member();
      break;
    default: break;
  }
  b->~ValueBlock();
  std::free(b);
}

const Value* Value::Find(std::string_view key) const {
  const auto m = members();
  // Scans backwards so that a repeated key yields its last value; the cost is linear in the number
  // of members. Other kinds have no members and give null. The pointer refers into the block and
  // lasts only while some Value holds it.
  for (std::size_t i = m.size(); i > 0; --i) {
    if (m[i - 1].key == key) return &m[i - 1].value;
  }
  return nullptr;
}

// Serves one text: nothing resets the position or the stacks. It stays outside the unnamed
// namespace because Value's friend declaration names the Parser of this namespace.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> ParseAll() {
    // An item takes at least one byte of text, so below this limit the number of items or members
    // fits the block's 32-bit count.
    if (text_.size() >= (std::size_t{1} << 32)) return Failure(Errorf("invalid JSON: text of 4 GiB or more"));
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0)) return Failure(err_);
    SkipSpace();
    if (pos_ != text_.size()) return Failure(Fail("unexpected text after the value"));
    return v;
  }

 private:
  // Items of an array being read. The first ones wait on the parser's
  // shared stack, so a small array takes one allocation of exactly its
  // size; past kStaged items the array moves into its own block, which
  // grows by doubling and is cut to size at the end (a Value is a pointer
  // and a word that may be moved bytewise, so growing needs no copies and a
  // large array costs about its final size at peak).
  class ArrayBuilder {
   public:
    // base_ marks where this array's items begin on the stack. A nested array works above that
    // mark and cuts the stack back before its parent pushes again, so the top always belongs to
    // the innermost open array.
    explicit ArrayBuilder(std::vector<Value>& stack) : stack_(stack), base_(stack.size()) {}
    ArrayBuilder(const ArrayBuilder&) = delete;
    ArrayBuilder& operator=(const ArrayBuilder&) = delete;
    // Also runs after Finish, which leaves the stack at base_ and block_ null, so there is then
    // nothing left to drop. Otherwise it destroys what was read before an error or exception.
    ~ArrayBuilder() {
      if (block_ == nullptr) {
        stack_.resize(base_);  // items staged before an error
        return;
      }
      for (std::size_t i = 0; i < size_; ++i) Payload<Value>(block_)[i].~Value();
      block_->~ValueBlock();
      std::free(block_);
    }
    void Push(Value&& v) {
      if (block_ == nullptr) {
        // Items 1 to 64 are staged; the 65th calls Spill, which makes a block with room for 128,
        // and the 129th makes it grow to 256.
        if (stack_.size() - base_ < kStaged) {
          stack_.push_back(std::move(v));
          return;
        }
        Spill();
      }
      if (size_ == capacity_) Grow();
      new (Payload<Value>(block_) + size_) Value(std::move(v));
      ++size_;
    }
    // The block, of exactly the items read.
    ValueBlock* Finish(std::size_t raw_size) {
      if (block_ == nullptr) {
        const std::size_t count = stack_.size() - base_;
        // Allocated before any item moves: if this throws, the items are still on the stack for
        // the destructor to drop.
        ValueBlock* b = NewBlock<Value>(count, raw_size);
        for (std::size_t i = 0; i < count; ++i) new (Payload<Value>(b) + i) Value(std::move(stack_[base_ + i]));
        stack_.resize(base_);
        return b;
      }
      if (size_ != capacity_) {
        void* p = std::realloc(block_, sizeof(ValueBlock) + size_ * sizeof(Value));
        // A failed shrink leaves the old block valid, merely larger than needed, so it is kept.
        if (p != nullptr) block_ = static_cast<ValueBlock*>(p);
      }
      // Until here the header's count is 0 and size_ alone tells how many items exist.
      block_->count = static_cast<std::uint32_t>(size_);
      block_->raw_size = raw_size;
      ValueBlock* b = block_;
      // Gives up ownership, or the destructor would free the block just returned.
      block_ = nullptr;
      return b;
    }

   private:
    static constexpr std::size_t kStaged = 64;

    // Moves the staged items into a block of the array's own.
    void Spill() {
      const std::size_t count = stack_.size() - base_;
      block_ = new (Allocate(sizeof(ValueBlock) + 2 * count * sizeof(Value))) ValueBlock;
      capacity_ = 2 * count;
      for (std::size_t i = 0; i < count; ++i) new (Payload<Value>(block_) + i) Value(std::move(stack_[base_ + i]));
      size_ = count;
      stack_.resize(base_);
    }

    void Grow() {
      const std::size_t capacity = capacity_ * 2;
      void* p = std::realloc(block_, sizeof(ValueBlock) + capacity * sizeof(Value));
      // realloc leaves the old block untouched on failure, and block_ still points to it, so the
      // destructor can clean up.
      if (p == nullptr) throw std::bad_alloc();
      block_ = static_cast<ValueBlock*>(p);
      capacity_ = capacity;
    }

    std::vector<Value>& stack_;
    // An index rather than a pointer, because pushes by nested arrays may reallocate the stack.
    const std::size_t base_;
    ValueBlock* block_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
  };

  Error Fail(std::string_view what) {
    err_ = Errorf("invalid JSON at offset {}: {}", pos_, what);
    return err_;
  }
  bool Bad(std::string_view what) {
    (void)Fail(what);
    return false;
  }

  void SkipSpace() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    // substr clips at the end of the text, so a cut-off "tru" compares unequal. Text after the
    // word is left to the caller: "nullx" passes here and fails as unexpected text.
    if (text_.substr(pos_, word.size()) != word) return Bad("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Packs the length above the three kind bits: "false" gives 5 << 3 | 1 = 41. Both setters
  // overwrite v without releasing anything, so v must not own a block yet.
  static void SetScalar(Value& v, Kind kind, const char* start, std::size_t size) {
    v.raw_ = start;
    v.bits_ = (static_cast<std::uintptr_t>(size) << Value::kKindBits) | static_cast<std::uintptr_t>(kind);
  }
  // Takes over the block's first reference. The kind fits into the address because malloc's
  // alignment leaves the low three bits zero.
  static void SetBlock(Value& v, Kind kind, const char* start, ValueBlock* b) {
    v.raw_ = start;
    v.bits_ = reinterpret_cast<std::uintptr_t>(b) | static_cast<std::uintptr_t>(kind);
  }

  // Expects white space to be skipped already and leaves pos_ just after the value. `depth` counts
  // the arrays and objects around it, so an outermost array has depth 1. After a failure v may
  // hold a partly decoded string, which its destructor releases.
  bool ParseValue(Value& v, int depth) {
    if (pos_ >= text_.size()) return Bad("unexpected end of input");
    const size_t start = pos_;
    const char* p = text_.data() + start;
    switch (text_[pos_]) {
      case 'n':
        if (!Literal("null")) return false;
        SetScalar(v, Kind::kNull, p, 4);
        return true;
      case 't':
        if (!Literal("true")) return false;
        SetScalar(v, Kind::kBool, p, 4);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        SetScalar(v, Kind::kBool, p, 5);
        return true;
      case '"': {
        ValueBlock* b = NewBlock<std::string>(1, 0);
        std::string* s = new (Payload<std::string>(b)) std::string;
        SetBlock(v, Kind::kString, p, b);  // v owns the block from here on
        if (!ParseString(*s)) return false;
        // The length, quotes included, is known only now; no other Value shares the block yet, so
        // writing to it is fine.
        b->raw_size = pos_ - start;
        return true;
      }
      case '[': return ParseArray(v, depth + 1);
      case '{': return ParseObject(v, depth + 1);
      default:
        // Any other byte is tried as a number, including the ']' that follows the comma in "[1,]".
        if (!ParseNumber()) return false;
        SetScalar(v, Kind::kNumber, p, pos_ - start);
        return true;
    }
  }

  bool ParseNumber() {
    const NumberScan scan = ReadNumber(text_, pos_);
    // Moved before the check so that an error reports where the scan stopped.
    pos_ = scan.end;
    if (const char* error = NumberSyntaxError(scan.syntax)) return Bad(error);
    return true;
  }

  // pos_ advances only on success, so errors point at the first of the four digits.
  bool Hex4(uint32_t& out) {
    if (pos_ + 4 > text_.size()) return Bad("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return Bad("invalid \\u escape");
    }
    pos_ += 4;
    out = v;
    return true;
  }

  // Starts on the opening quote and ends after the closing one. Each round copies a plain run,
  // then deals with the one byte or sequence that stopped it.
  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    const char* data = text_.data();
    const std::size_t n = text_.size();
    while (true) {
      // A run of plain ASCII goes over in one piece.
      std::size_t run = pos_;
      while (run < n) {
        const unsigned char c = static_cast<unsigned char>(data[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++run;
      }
      if (run > pos_) {
        out.append(data + pos_, run - pos_);
        pos_ = run;
      }
      if (pos_ >= n) return Bad("unterminated string");
      const unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Bad("control character in a string");
      if (c == '\\') {
        if (!ParseEscape(out)) return false;
        continue;
      }
      const size_t len = UTF8Length(text_, pos_);
      if (len == 0) {
        // Bytes that are not UTF-8 become the replacement character.
        AppendUTF8(out, kReplacementCharacter);
        // Skipping a single byte lets decoding resume at the next valid one; a cut-off E2 82
        // therefore gives two replacement characters.
        ++pos_;
      } else {
        out.append(data + pos_, len);
        pos_ += len;
      }
    }
  }

  bool ParseEscape(std::string& out) {
    ++pos_;
    if (pos_ >= text_.size()) return Bad("unterminated string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return Bad("invalid escape in a string");
    }
    uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xD800 && cp < 0xDC00) {
      uint32_t lo = 0;
      if (text_.substr(pos_, 2) == "\\u") {
        const size_t save = pos_;
        pos_ += 2;
        if (!Hex4(lo)) return false;
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else {
          cp = kReplacementCharacter;
          pos_ = save;  // the second escape stands on its own
        }
      } else {
        cp = kReplacementCharacter;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      // A lone low surrogate has no valid UTF-8 form, so it must not reach AppendUTF8.
      cp = kReplacementCharacter;
    }
    AppendUTF8(out, cp);
    return true;
  }

  bool ParseArray(Value& v, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    const std::size_t start = pos_;
    ArrayBuilder items(items_);
    ++pos_;
    SkipSpace();
    // The empty array is handled apart from the loop, so that a ']' after a comma is not taken as
    // the end.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      SetBlock(v, Kind::kArray, text_.data() + start, items.Finish(pos_ - start));
      return true;
    }
    while (true) {
      SkipSpace();
      // Declared inside the loop so that each item starts as null, as the setters require.
      Value item;
      if (!ParseValue(item, depth)) return false;
      items.Push(std::move(item));
      SkipSpace();
      if (pos_ >= text_.size()) return Bad("unterminated array");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        SetBlock(v, Kind::kArray, text_.data() + start, items.Finish(pos_ - start));
        return true;
      }
      return Bad("expected ',' or ']' in an array");
    }
  }

  // Moves the members read since `base` off the shared stack into an
  // object's block of exactly their number.
  ValueBlock* TakeMembers(std::size_t base, std::size_t raw_size) {
    const std::size_t count = members_.size() - base;
    // If this throws, the members stay in members_ and are destroyed with the parser.
    ValueBlock* b = NewBlock<Member>(count, raw_size);
    for (std::size_t i = 0; i < count; ++i) new (Payload<Member>(b) + i) Member(std::move(members_[base + i]));
    members_.resize(base);
    return b;
  }

  bool ParseObject(Value& v, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    const std::size_t start = pos_;
    // No builder is needed here: after an error parsing stops, and members left on the stack go
    // away with the parser.
    const std::size_t base = members_.size();
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      SetBlock(v, Kind::kObject, text_.data() + start, TakeMembers(base, pos_ - start));
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Bad("expected a string key in an object");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Bad("expected ':' after an object key");
      ++pos_;
      SkipSpace();
      Value value;
      if (!ParseValue(value, depth)) return false;
      // Pushed only once the value is complete, so members of one object stay adjacent. In
      // {"a":{"b":1},"c":2}, b is pushed and taken off before a is pushed, then c follows.
      members_.push_back(Member{std::move(key), std::move(value)});
      SkipSpace();
      if (pos_ >= text_.size()) return Bad("unterminated object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        SetBlock(v, Kind::kObject, text_.data() + start, TakeMembers(base, pos_ - start));
        return true;
      }
      return Bad("expected ',' or '}' in an object");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  Error err_;
  // Members of the objects being read, innermost last.
  std::vector<Member> members_;
  // The first items of the arrays being read, innermost last.
  std::vector<Value> items_;
};

Result<Value> Parse(std::string_view text) {
  // Allocation failures deep in the descent arrive here as exceptions, after unwinding has freed
  // the partial tree, and leave as ordinary errors.
  try {
    return Parser(text).ParseAll();
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("invalid JSON: out of memory while reading {} bytes", text.size()));
  }
}

bool Valid(std::string_view text) { return Check(text).has_value(); }

}  // namespace vivodareze::json
