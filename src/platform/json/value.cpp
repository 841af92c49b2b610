#include "platform/json/value.h"

#include <fmt/format.h>

#include "platform/json/number.h"
#include "platform/json/utf8.h"

namespace vivodareze::json {

std::string_view KindName(Kind kind) {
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

const Value* Value::Find(std::string_view key) const {
  const Value* found = nullptr;
  for (const Member& m : members_) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> ParseAll() {
    Value v;
    SkipSpace();
    if (!ParseValue(v, 0)) return Failure(err_);
    SkipSpace();
    if (pos_ != text_.size()) return Failure(Fail("unexpected text after the value"));
    return v;
  }

 private:
  Error Fail(std::string_view what) {
    err_ = Errorf("invalid JSON at offset {}: {}", pos_, what);
    return err_;
  }
  bool Bad(std::string_view what) {
    Fail(what);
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
    if (text_.substr(pos_, word.size()) != word) return Bad("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool ParseValue(Value& v, int depth) {
    if (pos_ >= text_.size()) return Bad("unexpected end of input");
    const size_t start = pos_;
    bool ok = true;
    switch (text_[pos_]) {
      case 'n':
        v.kind_ = Kind::kNull;
        ok = Literal("null");
        break;
      case 't':
        v.kind_ = Kind::kBool;
        v.boolean_ = true;
        ok = Literal("true");
        break;
      case 'f':
        v.kind_ = Kind::kBool;
        ok = Literal("false");
        break;
      case '"':
        v.kind_ = Kind::kString;
        ok = ParseString(v.string_);
        break;
      case '[':
        v.kind_ = Kind::kArray;
        ok = ParseArray(v, depth + 1);
        break;
      case '{':
        v.kind_ = Kind::kObject;
        ok = ParseObject(v, depth + 1);
        break;
      default:
        v.kind_ = Kind::kNumber;
        ok = ParseNumber();
        break;
    }
    if (ok) v.raw_ = text_.substr(start, pos_ - start);
    return ok;
  }

  bool ParseNumber() {
    const NumberScan scan = ScanNumber(text_, pos_);
    pos_ = scan.end;
    switch (scan.syntax) {
      case NumberSyntax::kOK: return true;
      case NumberSyntax::kMissingDigits: return Bad("invalid character in a value");
      case NumberSyntax::kMissingFraction: return Bad("missing digits after the decimal point");
      case NumberSyntax::kMissingExponent: return Bad("missing digits in the exponent");
    }
    return true;
  }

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

  bool ParseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= text_.size()) return Bad("unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Bad("control character in a string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return Bad("unterminated string");
        const char e = text_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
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
              cp = kReplacementCharacter;
            }
            AppendUTF8(out, cp);
            break;
          }
          default: return Bad("invalid escape in a string");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const size_t n = UTF8Length(text_, pos_);
      if (n == 0) {
        // Bytes that are not UTF-8 become the replacement character.
        AppendUTF8(out, kReplacementCharacter);
        ++pos_;
      } else {
        out.append(text_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool ParseArray(Value& v, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      v.items_.emplace_back();
      if (!ParseValue(v.items_.back(), depth)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Bad("unterminated array");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Bad("expected ',' or ']' in an array");
    }
  }

  bool ParseObject(Value& v, int depth) {
    if (depth > kMaxDepth) return Bad("nesting too deep");
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Bad("expected a string key in an object");
      v.members_.emplace_back();
      Member& m = v.members_.back();
      if (!ParseString(m.key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Bad("expected ':' after an object key");
      ++pos_;
      SkipSpace();
      if (!ParseValue(m.value, depth)) return false;
      SkipSpace();
      if (pos_ >= text_.size()) return Bad("unterminated object");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Bad("expected ',' or '}' in an object");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  Error err_;
};

Result<Value> Parse(std::string_view text) { return Parser(text).ParseAll(); }

bool Valid(std::string_view text) { return Parse(text).has_value(); }

}  // namespace vivodareze::json
