#include "platform/jsonscan/reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <emmintrin.h>
#include <simdjson.h>

namespace vivodareze::jsonscan {
namespace {

namespace od = simdjson::ondemand;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first byte at or after p that may change the framing outside a
// string: a quote or a bracket ('[' and ']' differ from '{' and '}' only
// in bit 0x20), or a backslash, which cannot stand there. Sixteen bytes at
// a time.
const char* NextOutsideString(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i f = _mm_or_si128(v, fold);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(mask);
  }
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '"' || c == '\\' || (c | 0x20) == '{' || (c | 0x20) == '}') return p;
  }
  return end;
}

// The first quote or backslash at or after p.
const char* NextInString(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return p + __builtin_ctz(mask);
  }
  for (; p < end; ++p) {
    if (*p == '"' || *p == '\\') return p;
  }
  return end;
}

// The bytes of a 64-byte block that matter to the framing, as bit masks
// (bit i for byte i), from one load of each 16 bytes.
struct BlockMasks {
  std::uint64_t backslash = 0;
  std::uint64_t quote = 0;
  std::uint64_t bracket = 0;  // '[' and ']' differ from '{' and '}' only in bit 0x20
};

BlockMasks Masks64(const char* p) {
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20);
  BlockMasks m;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i f = _mm_or_si128(v, fold);
    auto bits = [&](__m128i hit) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(hit))) << (16 * k);
    };
    m.backslash |= bits(_mm_cmpeq_epi8(v, slash));
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.bracket |= bits(_mm_or_si128(_mm_cmpeq_epi8(f, open), _mm_cmpeq_epi8(f, close)));
  }
  return m;
}

// Bit i set for each byte that an odd run of backslashes before it
// escapes; *carry says whether the first byte of the block is escaped and
// becomes the same for the next block.
std::uint64_t EscapedBytes(std::uint64_t backslash, std::uint64_t* carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslash &= ~*carry;  // an escaped backslash starts nothing
  const std::uint64_t follows_escape = backslash << 1 | *carry;
  const std::uint64_t odd_starts = backslash & ~kEven & ~follows_escape;
  std::uint64_t even_runs = 0;
  *carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  return (kEven ^ (even_runs << 1)) & follows_escape;
}

// Bit i set where an odd number of the bits up to and including i are set.
std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// Where the framing stands between documents.
enum class Phase {
  kBeforeArray,   // "[" expected
  kFirstElement,  // a document or "]"
  kElement,       // a document
  kAfterElement,  // "," or "]"
  kEnd,           // only white space may follow
};

// A simdjson parser keeps its index from one document to the next; a fresh
// one per body costs fresh memory, page faults and all, for every body. Each
// thread keeps a few for the readers it runs (nested ones included); one
// grown past kLargestKept by a huge document is let go.
class ParserPool {
 public:
  static std::unique_ptr<od::parser> Take() {
    auto& pool = Local();
    if (pool.empty()) return std::make_unique<od::parser>();
    auto parser = std::move(pool.back());
    pool.pop_back();
    return parser;
  }
  static void Give(std::unique_ptr<od::parser> parser) {
    auto& pool = Local();
    if (parser && pool.size() < kKept && parser->capacity() <= kLargestKept) pool.push_back(std::move(parser));
  }

 private:
  static constexpr std::size_t kKept = 4;
  static constexpr std::size_t kLargestKept = std::size_t{16} << 20;
  static std::vector<std::unique_ptr<od::parser>>& Local() {
    thread_local std::vector<std::unique_ptr<od::parser>> pool;
    return pool;
  }
};

}  // namespace

Result<std::uint64_t> Field::Uint() const {
  std::string_view digits = kind == FieldKind::kString ? text : raw;
  if (kind != FieldKind::kString && kind != FieldKind::kNumber) {
    return Failure(Errorf("expected an unsigned integer, found {}", raw));
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Failure(Errorf("expected an unsigned integer, found {}", raw));
  }
  return v;
}

const Field* Document::Find(std::string_view name) const {
  for (std::size_t i = 0; i < names_->size(); ++i) {
    if ((*names_)[i] == name) return field(i);
  }
  return nullptr;
}

class Reader::Impl {
 public:
  explicit Impl(ReaderOptions options) : options_(std::move(options)) {
    phase_ = options_.framing == Framing::kArray ? Phase::kBeforeArray : Phase::kElement;
    doc_.names_ = &options_.fields;
    doc_.fields_.resize(options_.fields.size());
    doc_.present_.resize(options_.fields.size());
  }
  ~Impl() { ParserPool::Give(std::move(parser_)); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<void> Feed(std::string_view chunk, const DocumentCallback& on_document) {
    if (failed_) return Failure(failed_);
    Append(chunk);
    auto r = Scan(on_document);
    Compact();
    if (!r) failed_ = r.error();
    return r;
  }

  // A whole body read where it stands (nothing fed before): no copy; the
  // documents near its end are read from a padded copy.
  Result<void> FeedWhole(std::string_view body, std::size_t readable, const DocumentCallback& on_document) {
    bytes_ = body.data();
    size_ = body.size();
    readable_ = std::max(readable, body.size());
    auto r = Scan(on_document);
    if (!r) failed_ = r.error();
    return r;
  }

  Result<void> Finish() {
    if (failed_) return Failure(failed_);
    if (in_doc_) return Failure(Errorf("the body ended inside a document at offset {}", base_ + doc_start_));
    if (options_.framing == Framing::kArray && phase_ != Phase::kEnd) {
      return Failure(Errorf("the body ended before the array was closed"));
    }
    return Ok();
  }

  std::uint64_t documents() const { return documents_; }

 private:
  // simdjson reads up to this many bytes past a document's end.
  static constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;
  static_assert(kPadding <= kReadPadding);

  void Append(std::string_view chunk) {
    if (size_ + chunk.size() > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 64 * 1024 : capacity_;
      while (capacity < size_ + chunk.size()) capacity *= 2;
      auto grown = std::make_unique_for_overwrite<char[]>(capacity + kPadding);
      if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    if (!chunk.empty()) std::memcpy(data_.get() + size_, chunk.data(), chunk.size());
    size_ += chunk.size();
    // simdjson may read this far past a document's end: defined bytes.
    if (data_ != nullptr) std::memset(data_.get() + size_, 0, kPadding);
    bytes_ = data_.get();
    readable_ = capacity_ + kPadding;
  }

  // Drops the bytes of the documents already handed over.
  void Compact() {
    const std::size_t keep_from = in_doc_ ? doc_start_ : scan_;
    if (keep_from == 0) return;
    std::memmove(data_.get(), data_.get() + keep_from, size_ - keep_from);
    size_ -= keep_from;
    scan_ -= keep_from;
    if (in_doc_) doc_start_ -= keep_from;
    base_ += keep_from;
  }

  Error Fail(std::size_t at, std::string_view what) {
    return Errorf("invalid JSON at offset {}: {}", base_ + at, what);
  }

  Result<void> Scan(const DocumentCallback& on_document) {
    const char* d = bytes_;
    std::size_t i = scan_;
    while (i < size_) {
      if (in_doc_) {
        // A document is followed up to one byte past the size bound and no
        // further, so that it is refused at the same byte (and a fault past
        // that byte is never seen) whether it came in one piece or many.
        const std::size_t limit =
            doc_start_ + std::min(options_.max_document_bytes, size_ - doc_start_ - 1) + 1;
        auto end = ScanDocument(i, limit);
        if (!end) return Failure(end.error());
        i = *end;
        if (i - doc_start_ > options_.max_document_bytes) return Failure(TooLarge());
        if (in_doc_) break;  // needs more bytes
        VZ_TRY(Emit(doc_start_, i, on_document));
        phase_ = options_.framing == Framing::kArray ? Phase::kAfterElement : Phase::kElement;
        continue;
      }
      const char c = d[i];
      if (IsSpace(c)) {
        ++i;
        continue;
      }
      switch (phase_) {
        case Phase::kBeforeArray:
          if (c != '[') return Failure(Fail(i, "expected an array of documents"));
          phase_ = Phase::kFirstElement;
          ++i;
          continue;
        case Phase::kFirstElement:
          if (c == ']') {
            phase_ = Phase::kEnd;
            ++i;
            continue;
          }
          [[fallthrough]];
        case Phase::kElement:
          if (c != '{') return Failure(Fail(i, "expected an object"));
          in_doc_ = true;
          doc_start_ = i;
          open_.clear();
          continue;
        case Phase::kAfterElement:
          if (c == ',') {
            phase_ = Phase::kElement;
          } else if (c == ']') {
            phase_ = Phase::kEnd;
          } else {
            return Failure(Fail(i, "expected ',' or ']' after a document"));
          }
          ++i;
          continue;
        case Phase::kEnd: return Failure(Fail(i, "unexpected text after the array"));
      }
    }
    scan_ = i;
    return Ok();
  }

  Error TooLarge() const {
    return Errorf("document at offset {} is larger than {} bytes", base_ + doc_start_, options_.max_document_bytes);
  }

  // Follows the current document from i up to n; returns where scanning
  // stopped: just past its closing brace (in_doc_ cleared) or at n.
  Result<std::size_t> ScanDocument(std::size_t i, std::size_t n) {
    const char* d = bytes_;
    // Whole blocks of 64 bytes at once: which quotes are escaped, which
    // bytes lie inside strings, and then only the brackets outside them.
    while (n - i >= 64) {
      const char* p = d + i;
      const BlockMasks masks = Masks64(p);
      std::uint64_t carry = escape_pending_ ? 1 : 0;
      const std::uint64_t escaped = EscapedBytes(masks.backslash, &carry);
      const std::uint64_t quotes = masks.quote & ~escaped;
      const std::uint64_t inside = PrefixXor(quotes) ^ (in_string_ ? ~std::uint64_t{0} : 0);
      std::uint64_t brackets = masks.bracket & ~inside;
      // A backslash outside a string ends the document as invalid wherever
      // the chunks split it; it must not escape a quote here.
      const std::uint64_t stray = masks.backslash & ~inside;
      const int first_stray = stray != 0 ? __builtin_ctzll(stray) : 64;
      while (brackets != 0) {
        const int bit = __builtin_ctzll(brackets);
        if (bit > first_stray) break;
        brackets &= brackets - 1;
        const char c = p[bit];
        if (c == '{' || c == '[') {
          if (static_cast<int>(open_.size()) >= options_.max_depth) {
            return Failure(Fail(i + bit, "nesting too deep"));
          }
          open_.push_back(c);
          continue;
        }
        if (open_.back() != (c == '}' ? '{' : '[')) return Failure(Fail(i + bit, "mismatched brackets"));
        open_.pop_back();
        if (open_.empty()) {
          in_doc_ = false;
          in_string_ = false;
          escape_pending_ = false;
          return i + bit + 1;
        }
      }
      if (stray != 0) return Failure(Fail(i + first_stray, "backslash outside a string"));
      in_string_ = (inside >> 63) != 0;
      escape_pending_ = carry != 0;
      i += 64;
    }
    while (i < n) {
      if (in_string_) {
        if (escape_pending_) {  // the chunk ended after a backslash
          escape_pending_ = false;
          ++i;
          continue;
        }
        const char* q = NextInString(d + i, d + n);
        if (q == d + n) return n;
        i = q - d + 1;
        if (*q == '"') {
          in_string_ = false;
        } else if (i < n) {
          ++i;  // the escaped byte
        } else {
          escape_pending_ = true;
        }
        continue;
      }
      i = NextOutsideString(d + i, d + n) - d;
      if (i == n) return n;
      switch (d[i]) {
        case '"':
          in_string_ = true;
          break;
        case '\\': return Failure(Fail(i, "backslash outside a string"));
        case '{':
        case '[':
          if (static_cast<int>(open_.size()) >= options_.max_depth) return Failure(Fail(i, "nesting too deep"));
          open_.push_back(d[i]);
          break;
        case '}':
        case ']':
          if (open_.back() != (d[i] == '}' ? '{' : '[')) return Failure(Fail(i, "mismatched brackets"));
          open_.pop_back();
          if (open_.empty()) {
            in_doc_ = false;
            return i + 1;
          }
          break;
        default: break;
      }
      ++i;
    }
    return n;
  }

  Result<void> Emit(std::size_t begin, std::size_t end, const DocumentCallback& on_document) {
    doc_.raw_ = std::string_view(bytes_ + begin, end - begin);
    doc_.offset_ = base_ + begin;
    if (!options_.fields.empty()) VZ_TRY(ReadFields(begin, end));
    ++documents_;
    return on_document(doc_);
  }

  Error Invalid(simdjson::error_code code) const {
    return Errorf("invalid JSON document at offset {}: {}", doc_.offset_, simdjson::error_message(code));
  }

  Result<void> ReadFields(std::size_t begin, std::size_t end) {
    const std::size_t size = end - begin;
    // Where the padding lies in the buffer, the members are read in place.
    // The parser's verdict on an invalid document can depend on the bytes
    // that follow it, which depend on how the body was cut into chunks: an
    // in-place reading counts only when it ended without an error and never
    // went past the document's last byte; else the document is read again
    // from a copy followed by zeros, so that only its own bytes count.
    if (readable_ >= end + kPadding) {
      auto clean = ReadMembers(bytes_ + begin, size, readable_ - begin);
      if (clean && *clean) return Ok();
    }
    padded_.assign(bytes_ + begin, size);
    padded_.append(kPadding, '\0');
    auto read = ReadMembers(padded_.data(), size, padded_.size());
    if (!read) return Failure(read.error());
    Rebase(padded_.data(), size, bytes_ + begin);
    return Ok();
  }

  // Reads the members asked for from the document of `size` bytes at p;
  // answers whether the parser stayed within the document.
  Result<bool> ReadMembers(const char* p, std::size_t size, std::size_t readable) {
    od::document doc;
    if (auto e = parser_->iterate(p, size, readable).get(doc)) return Failure(Invalid(e));
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return Failure(Invalid(e));
    VZ_TRY(ReadObject(obj, options_.fields, p + size, doc_, true,
                      [this](std::size_t, od::value& v, Field& f) { return ReadValue(v, f); }));
    // Just past the closing brace (the end), or before it: the parser has
    // not looked at what follows the document.
    const auto at = doc.current_location();
    return at.error() == simdjson::OUT_OF_BOUNDS || (at.error() == simdjson::SUCCESS && at.value_unsafe() < p + size);
  }

  // Reads the members named in `names` from obj into out (read(index,
  // value, field) reads each; the first of a repeated name counts), stopping
  // once all were found when `stop` says so; end bounds the text the keys
  // lie in.
  template <class ReadFn>
  Result<void> ReadObject(od::object& obj, const std::vector<std::string>& names, const char* end, Document& out,
                          bool stop, const ReadFn& read) {
    std::fill(out.present_.begin(), out.present_.end(), false);
    std::size_t found = 0;
    for (auto member : obj) {
      od::field field;
      if (auto e = std::move(member).get(field)) return Failure(Invalid(e));
      std::size_t index = MatchRawKey(names, field.key().raw(), end);
      if (index == kNoMatch) {
        // Only a key written with escapes can still be one of the names.
        if (!HasEscape(field.key().raw())) continue;  // skipped unread
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return Failure(Invalid(e));
        index = 0;
        while (index < names.size() && names[index] != key) ++index;
        if (index == names.size()) continue;
      }
      if (out.present_[index]) continue;  // the first one counts
      od::value value = field.value();
      VZ_TRY(read(index, value, out.fields_[index]));
      out.present_[index] = true;
      if (++found == names.size() && stop) break;  // the rest is not looked at
    }
    return Ok();
  }

 public:
  // One object held whole (an answer's envelope) whose member `list` holds
  // an array of documents: the documents are handed to on_document as the
  // walk reaches them, then the envelope to on_envelope, all from one
  // parse of the body.
  Result<void> ReadEnvelope(std::string_view body, std::size_t readable, std::size_t list,
                            const std::vector<std::string>& document_fields, const DocumentCallback& on_document,
                            const DocumentCallback& on_envelope) {
    const char* p = body.data();
    if (readable < body.size() + kPadding) {
      padded_.assign(body);
      padded_.append(kPadding, '\0');
      p = padded_.data();
      readable = padded_.size();
    }
    const char* const end = p + body.size();
    // Views into a padded copy are pointed back at the body (decoded
    // strings lie in the parser's own buffer and stay).
    auto back = [&](std::string_view v) {
      if (p == body.data() || v.data() < p || v.data() > end) return v;
      return std::string_view(body.data() + (v.data() - p), v.size());
    };
    Document item;
    item.names_ = &document_fields;
    item.fields_.resize(document_fields.size());
    item.present_.resize(document_fields.size());
    doc_.offset_ = 0;

    od::document doc;
    if (auto e = parser_->iterate(p, body.size(), readable).get(doc)) return Failure(Invalid(e));
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return Failure(Invalid(e));
    auto read = [&](std::size_t index, od::value& value, Field& f) -> Result<void> {
      if (index != list) {
        VZ_TRY(ReadValue(value, f));
        f.raw = back(f.raw);
        f.text = back(f.text);
        return Ok();
      }
      // The array's text runs from its bracket (where the value's token
      // starts) to the last ']' before the token that follows it.
      const char* open = value.raw_json_token().data();
      od::array items;
      if (auto e = value.get_array().get(items)) return Failure(Invalid(e));
      for (auto element : items) {
        od::object o;
        if (auto e = element.get_object().get(o)) return Failure(Invalid(e));
        VZ_TRY(ReadObject(o, document_fields, end, item, true,
                          [this](std::size_t, od::value& v, Field& g) { return ReadValue(v, g); }));
        std::string_view raw;
        if (auto e = o.raw_json().get(raw)) return Failure(Invalid(e));
        for (std::size_t i = 0; i < item.fields_.size(); ++i) {
          if (!item.present_[i]) continue;
          item.fields_[i].raw = back(item.fields_[i].raw);
          item.fields_[i].text = back(item.fields_[i].text);
        }
        item.raw_ = back(TrimRight(raw));
        item.offset_ = static_cast<std::uint64_t>(item.raw_.data() - body.data());
        ++documents_;
        VZ_TRY(on_document(item));
      }
      const auto next = doc.current_location();
      if (next.error() != simdjson::SUCCESS) return Failure(Invalid(next.error()));
      const std::string_view text(p, body.size());
      const std::size_t from = static_cast<std::size_t>(open - p);
      const std::size_t close = text.rfind(']', static_cast<std::size_t>(next.value_unsafe() - p));
      if (close == std::string_view::npos || close < from) return Failure(Invalid(simdjson::TAPE_ERROR));
      f.kind = FieldKind::kArray;
      f.raw = back(text.substr(from, close + 1 - from));
      f.text = {};
      return Ok();
    };
    // Every member is walked: what follows the object is checked too.
    VZ_TRY(ReadObject(obj, options_.fields, end, doc_, false, read));
    // Past the object's end lies nothing but white space.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      return Failure(Invalid(simdjson::TRAILING_CONTENT));
    }
    doc_.raw_ = body;
    return on_envelope(doc_);
  }

 private:
  // Views read from a padded copy are pointed back at the body, so that
  // they live as long as the body does, not as long as the copy.
  void Rebase(const char* copy, std::size_t size, const char* original) {
    auto moved = [&](std::string_view& v) {
      if (v.data() >= copy && v.data() + v.size() <= copy + size) v = {original + (v.data() - copy), v.size()};
    };
    for (std::size_t i = 0; i < doc_.fields_.size(); ++i) {
      if (!doc_.present_[i]) continue;
      moved(doc_.fields_[i].raw);
      moved(doc_.fields_[i].text);
    }
  }

  static constexpr std::size_t kNoMatch = ~std::size_t{0};

  // The name a key matches byte for byte (raw points just past the key's
  // opening quote, inside a document that ends at end).
  static std::size_t MatchRawKey(const std::vector<std::string>& names, const char* raw, const char* end) {
    const std::size_t room = end - raw;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name.size() < room && std::memcmp(raw, name.data(), name.size()) == 0 && raw[name.size()] == '"') return i;
    }
    return kNoMatch;
  }

  static bool HasEscape(const char* raw) {
    for (; *raw != '"'; ++raw) {
      if (*raw == '\\') return true;
    }
    return false;
  }

  Result<void> ReadValue(od::value& value, Field& f) {
    od::json_type type;
    if (auto e = value.type().get(type)) return Failure(Invalid(e));
    f.text = {};
    switch (type) {
      case od::json_type::object: {
        od::object o;
        if (auto e = value.get_object().get(o)) return Failure(Invalid(e));
        if (auto e = o.raw_json().get(f.raw)) return Failure(Invalid(e));
        f.raw = TrimRight(f.raw);
        f.kind = FieldKind::kObject;
        return Ok();
      }
      case od::json_type::array: {
        od::array a;
        if (auto e = value.get_array().get(a)) return Failure(Invalid(e));
        if (auto e = a.raw_json().get(f.raw)) return Failure(Invalid(e));
        f.raw = TrimRight(f.raw);
        f.kind = FieldKind::kArray;
        return Ok();
      }
      case od::json_type::string: {
        std::string_view token = value.raw_json_token();
        if (options_.decode_strings) {
          if (auto e = value.get_string().get(f.text)) return Failure(Invalid(e));
        }
        f.raw = TrimRight(token);
        f.kind = FieldKind::kString;
        return Ok();
      }
      case od::json_type::number: {
        f.raw = TrimRight(value.raw_json_token());
        od::number_type nt;
        if (auto e = value.get_number_type().get(nt)) return Failure(Invalid(e));
        f.kind = FieldKind::kNumber;
        return Ok();
      }
      case od::json_type::boolean: {
        f.raw = TrimRight(value.raw_json_token());
        bool b = false;
        if (auto e = value.get_bool().get(b)) return Failure(Invalid(e));
        f.kind = FieldKind::kBool;
        return Ok();
      }
      case od::json_type::null: {
        f.raw = TrimRight(value.raw_json_token());
        bool is_null = false;
        if (auto e = value.is_null().get(is_null)) return Failure(Invalid(e));
        if (!is_null) return Failure(Invalid(simdjson::N_ATOM_ERROR));
        f.kind = FieldKind::kNull;
        return Ok();
      }
    }
    return Failure(Invalid(simdjson::INCORRECT_TYPE));
  }

  ReaderOptions options_;
  std::unique_ptr<od::parser> parser_ = ParserPool::Take();
  Document doc_;
  Error failed_;

  // The unconsumed bytes: data_ with padding after them, or a whole body
  // borrowed by FeedWhole. bytes_ points at them; readable_ bytes from
  // bytes_ may be read.
  const char* bytes_ = nullptr;
  std::size_t readable_ = 0;
  std::string padded_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;  // body offset of data_[0]

  Phase phase_;
  std::size_t scan_ = 0;  // bytes looked at
  bool in_doc_ = false;
  std::size_t doc_start_ = 0;
  std::string open_;  // the brackets open in the document, innermost last
  bool in_string_ = false;
  bool escape_pending_ = false;
  std::uint64_t documents_ = 0;
};

Reader::Reader(ReaderOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Reader::~Reader() = default;

Result<void> Reader::Feed(std::string_view chunk, const DocumentCallback& on_document) {
  try {
    return impl_->Feed(chunk, on_document);
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
}

Result<void> Reader::Finish() { return impl_->Finish(); }

std::uint64_t Reader::documents() const { return impl_->documents(); }

Result<void> ReadAll(std::string_view body, ReaderOptions options, const DocumentCallback& on_document) {
  return ReadAllPadded(body, body.size(), std::move(options), on_document);
}

Result<void> ReadAllPadded(std::string_view body, std::size_t readable, ReaderOptions options,
                           const DocumentCallback& on_document) {
  Reader reader(std::move(options));
  try {
    VZ_TRY(reader.impl_->FeedWhole(body, readable, on_document));
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
  return reader.Finish();
}

Result<void> ReadEnvelope(std::string_view body, std::size_t readable, ReaderOptions envelope, std::size_t list,
                          const std::vector<std::string>& document_fields, const DocumentCallback& on_document,
                          const DocumentCallback& on_envelope) {
  if (list >= envelope.fields.size()) return Failure(New("the list is not one of the envelope's members"));
  Reader reader(std::move(envelope));
  try {
    return reader.impl_->ReadEnvelope(body, readable, list, document_fields, on_document, on_envelope);
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
}

}  // namespace vivodareze::jsonscan
