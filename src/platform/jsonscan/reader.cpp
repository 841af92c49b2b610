#include "platform/jsonscan/reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <simdjson.h>

#include "platform/jsonscan/arriving_framing.h"
#include "platform/jsonscan/blocks.h"
#include "platform/jsonscan/framing.h"
#include "platform/jsonscan/scanner.h"
#include "platform/jsonscan/unescape.h"
#include "platform/strings/fold.h"

namespace vivodareze::jsonscan {
namespace {

std::string_view Between(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Where the framing stands between documents.
enum class Phase {
  kBeforeArray,   // "[" expected
  kFirstElement,  // a document or "]"
  kElement,       // a document
  kAfterElement,  // "," or "]"
  kEnd,           // only white space may follow
};

// The count of the documents of an array of flat documents,
// `[{member,...},...]`, its punctuation read with `take` and each member
// with `member`; nullopt at the first thing out of place. What follows the
// array is the caller's to check.
template <class Take, class Member>
std::optional<std::uint64_t> CountFlatDocuments(Take& take, Member& member) {
  std::uint64_t n = 0;
  if (!take('[')) return std::nullopt;
  if (!take(']')) {
    do {
      if (!take('{')) return std::nullopt;
      if (!take('}')) {
        do {
          if (!member()) return std::nullopt;
        } while (take(','));
        if (!take('}')) return std::nullopt;
      }
      ++n;
    } while (take(','));
    if (!take(']')) return std::nullopt;
  }
  return n;
}

// `x` moved k bits up, the top k bits of the block before (`before`) coming
// in at the bottom: bit i says what held k bytes earlier.
inline std::uint64_t Later(std::uint64_t x, std::uint64_t before, int k) { return x << k | before >> (64 - k); }

// The count of documents of an array of plain documents written with no
// white space between the tokens, nor any backslash or control character
// anywhere (a bulk answer as the server writes it), when `body` is one;
// else nullopt. `among` tells the member names that make a document not
// plain; only names whose first byte is one of `scan.firsts` are asked
// about (every name, when `all_names`).
//
// With no backslash in the text every quote opens or closes a string, so a
// 64-byte block's masks say where its strings lie, and the grammar is
// checked on the bytes outside them, a block at a time, as what each may be
// followed by: "[" (the first byte) by "{"; "{" by a name or "}"; a name by
// ":"; ":" by a text or a null; a text or a null by "," or "}"; that comma
// by a name; "}" by "," or the last byte "]"; that comma by "{". A string
// is a name where it follows "{" or a comma after a member, a text where it
// follows ":". No other byte may stand outside a string, and every "n"
// there spells null. No byte is looked at one by one but a null's, and the
// first of a name that `scan.firsts` holds.
template <class Among>
std::optional<std::uint64_t> CountCompactPlain(std::string_view body, const Among& among, PlainScan scan,
                                               bool all_names) {
  const char* const text = body.data();
  const std::size_t size = body.size();
  if (size < 2 || text[0] != '[' || text[size - 1] != ']') return std::nullopt;
  if (size == 2) return 0;
  if (text[1] != '{') return std::nullopt;
  // The previous block's masks, and the carry of the names' closing quotes.
  std::uint64_t open_brace = 0, close_brace = 0, comma_in = 0, comma_out = 0, colon = 0, nulls = 0;
  std::uint64_t name_close = 0, text_close = 0, name_open = 0, name_carry = 0;
  constexpr std::size_t kBatch = 8;
  PlainBlock batch[kBatch];
  for (std::size_t at = 0; at < size;) {
    std::size_t blocks = std::min(kBatch, (size - at) / 64);
    std::uint64_t valid = ~std::uint64_t{0};
    if (blocks == 0) {
      // The last bytes, padded with spaces, which no valid bit covers.
      char tail[64];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, text + at, size - at);
      PlainBlocks(tail, 1, &scan, batch);
      valid = (std::uint64_t{1} << (size - at)) - 1;
      blocks = 1;
    } else {
      PlainBlocks(text + at, blocks, &scan, batch);
    }
    for (std::size_t b = 0; b < blocks; ++b, at += 64) {
      const PlainBlock& m = batch[b];
      if (m.spoiled & valid) return std::nullopt;
      // The first and the last byte, "[" and "]".
      std::uint64_t ends = at == 0 ? 1 : 0;
      if (size - at <= 64) ends |= std::uint64_t{1} << (size - 1 - at);
      const std::uint64_t lb = m.open_brace, rb = m.close_brace, cl = m.colon, n = m.n;
      const std::uint64_t opening = m.quote & m.strings, closing = m.quote & ~m.strings;
      for (std::uint64_t bits = n & valid; bits != 0; bits &= bits - 1) {
        const std::size_t pos = at + static_cast<std::size_t>(__builtin_ctzll(bits));
        if (size - pos < 4 || std::memcmp(text + pos, "null", 4) != 0) return std::nullopt;
      }
      const std::uint64_t after_rb = Later(rb, close_brace, 1);
      const std::uint64_t cm_out = m.comma & after_rb, cm_in = m.comma & ~after_rb;
      const std::uint64_t after_name_start = Later(lb, open_brace, 1) | Later(cm_in, comma_in, 1);
      // A name's closing quote: adding its opening quote's bit to the run of
      // its string's bits carries one bit past the run's end, onto it.
      const std::uint64_t name_open_now = opening & after_name_start;
      std::uint64_t sum = 0;
      const bool over = __builtin_add_overflow(m.strings, name_open_now, &sum);
      const bool over_again = __builtin_add_overflow(sum, name_carry, &sum);
      name_carry = over || over_again ? 1 : 0;
      const std::uint64_t name_close_now = sum & closing;
      const std::uint64_t text_close_now = closing & ~name_close_now;
      std::uint64_t wrong = m.other & ~(Later(n, nulls, 1) | Later(n, nulls, 2) | Later(n, nulls, 3) | ends);
      wrong |= after_rb & ~(m.comma | ends);
      wrong |= Later(cm_out, comma_out, 1) & ~lb;
      wrong |= after_name_start & ~(opening | (Later(lb, open_brace, 1) & rb));
      wrong |= Later(cl, colon, 1) & ~(opening | n);
      wrong |= Later(name_close_now, name_close, 1) & ~cl;
      wrong |= (Later(text_close_now, text_close, 1) | Later(n, nulls, 4)) & ~(m.comma | rb);
      if (wrong & valid) return std::nullopt;
      // The names that may be among those looked for.
      std::uint64_t asked = Later(name_open_now, name_open, 1) & valid;
      if (!all_names) asked &= m.first;
      for (; asked != 0; asked &= asked - 1) {
        const char* name = text + at + static_cast<std::size_t>(__builtin_ctzll(asked));
        const auto* close =
            static_cast<const char*>(std::memchr(name, '"', static_cast<std::size_t>(text + size - name)));
        if (close == nullptr || among(Between(name, close))) return std::nullopt;
      }
      open_brace = lb, close_brace = rb, comma_in = cm_in, comma_out = cm_out, colon = cl, nulls = n;
      name_close = name_close_now, text_close = text_close_now, name_open = name_open_now;
    }
  }
  if (scan.in_string != 0) return std::nullopt;
  return scan.open_braces;
}

// How the members a list's documents are read for usually start them:
// `"name":"` (after a comma for every one but the first), compared sixteen
// bytes at once, as two words, where the pattern and the text allow.
struct LeadPattern {
  std::string bytes;
  std::uint64_t first[2] = {};  // the pattern's first 16 bytes
  std::uint64_t mask[2] = {};   // the bits of those that count

  bool At(const char* p, const char* end) const {
    if (end - p >= 16 && bytes.size() <= 16) {
      std::uint64_t got[2];
      std::memcpy(got, p, sizeof got);
      return (((got[0] ^ first[0]) & mask[0]) | ((got[1] ^ first[1]) & mask[1])) == 0;
    }
    return static_cast<std::size_t>(end - p) >= bytes.size() && std::memcmp(p, bytes.data(), bytes.size()) == 0;
  }
};

std::vector<LeadPattern> LeadPatterns(const std::vector<std::string>& names) {
  std::vector<LeadPattern> leads(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    LeadPattern& lead = leads[i];
    lead.bytes = (i == 0 ? "\"" : ",\"") + names[i] + "\":\"";
    char first[16] = {}, counts[16] = {};
    const std::size_t n = std::min(lead.bytes.size(), sizeof first);
    std::memcpy(first, lead.bytes.data(), n);
    std::memset(counts, 0xFF, n);
    std::memcpy(lead.first, first, sizeof first);
    std::memcpy(lead.mask, counts, sizeof counts);
  }
  return leads;
}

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

  // A whole body read where it stands (nothing fed before): no copy.
  // With `one`, the scan stops after handing over one document; the next
  // call goes on from there.
  Result<void> FeedWhole(std::string_view body, const DocumentCallback& on_document, bool one = false) {
    if (failed_) return Failure(failed_);
    bytes_ = body.data();
    size_ = body.size();
    one_ = one;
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
  const ReaderOptions& options() const { return options_; }

  // One object held whole (an answer's envelope) whose member `list` holds
  // an array of documents: the documents are handed to on_document as the
  // walk reaches them, then the envelope to on_envelope, all in one pass
  // over the body.
  Result<void> ReadEnvelope(std::string_view body, std::size_t list, const std::vector<std::string>& document_fields,
                            const DocumentCallback& on_document, const DocumentCallback& on_envelope,
                            ArrivingFraming* framing) {
    const char* const begin = body.data();
    Scanner s(begin, begin + body.size(), options_.max_depth);
    // One pass over the body checks its brackets and strings and notes
    // where each array and object ends; the walk then steps over what it
    // does not read. A pass made while the body arrived is finished (one
    // made for another depth is not the pass this reading would make).
    if (framing != nullptr && framing->max_depth() != options_.max_depth) framing = nullptr;
    if (framing != nullptr) {
      switch (framing->Finish(body)) {
        case ArrivingFraming::Outcome::kNotUTF8: return Failure(NotUTF8(0));
        case ArrivingFraming::Outcome::kFault:
          return Failure(InvalidAt(0, framing->fault(), framing->fault_offset()));
        case ArrivingFraming::Outcome::kFramed: s.UseSpans(begin, &framing->spans()); break;
        case ArrivingFraming::Outcome::kNotObject: break;
      }
    } else if (!simdjson::validate_utf8(body.data(), body.size())) {
      return Failure(NotUTF8(0));
    } else if (s.Peek() == '{' && body.size() < SpanIndex::kOpen) {
      Scanner pass(s.pos() + 1, s.end(), options_.max_depth);
      spans_.Clear();
      spans_.ReserveFor(body.size());
      spans_.Opened(static_cast<std::size_t>(s.pos() - begin));
      if (!pass.Close('{', 1, &spans_, begin)) return Failure(Invalid(pass, 0, begin));
      s.UseSpans(begin, &spans_.spans());
    }
    // Names that JSON writes as they are can be looked for as bytes.
    const bool plain_names = !document_fields.empty() && std::all_of(document_fields.begin(), document_fields.end(), [](const std::string& name) {
      return std::none_of(name.begin(), name.end(), [](char c) { return c == '"' || c == '\\' || IsControl(c); });
    });
    const std::vector<LeadPattern> leads = plain_names ? LeadPatterns(document_fields) : std::vector<LeadPattern>();
    Document item;
    item.names_ = &document_fields;
    item.fields_.resize(document_fields.size());
    item.present_.resize(document_fields.size());
    doc_.offset_ = 0;
    decoded_.clear();
    Error stopped;  // a callback's error
    // The envelope is at depth 1, the list at 2, its documents at 3.
    auto read = [&](std::size_t index, Field& f) -> bool {
      if (index != list) return ReadValue(s, 1, f, decoded_, body.size());
      if (s.Peek() != '[') return s.Fail(s.pos(), "expected an array of documents");
      const char* open = s.pos();
      if (options_.max_depth < 3) return s.Fail(open, "nesting too deep");
      s.Advance();
      if (!s.Take(']')) {
        for (;;) {
          if (s.Peek() != '{') return s.Fail(s.pos(), "expected an object");
          const char* start = s.pos();
          item_decoded_.clear();
          if (!(plain_names && Lead(s, leads, item)) && !(document_fields.empty() && Skim(s, 3)) &&
              !Walk(s, 3, document_fields, item, Rest::kSkip, [&](std::size_t, Field& g) {
                return ReadValue(s, 3, g, item_decoded_, static_cast<std::size_t>(s.end() - start));
              })) {
            return false;
          }
          item.raw_ = Between(start, s.pos());
          item.offset_ = static_cast<std::uint64_t>(start - begin);
          ++documents_;
          if (auto r = on_document(item); !r) {
            stopped = r.error();
            return false;
          }
          if (s.Take(',')) continue;
          if (s.Take(']')) break;
          return s.Fail(s.pos(), "expected ',' or ']' after a document");
        }
      }
      f.kind = FieldKind::kArray;
      f.raw = Between(open, s.pos());
      f.text = {};
      return true;
    };
    bool ok = s.Peek() == '{' ? Walk(s, 1, options_.fields, doc_, Rest::kWalk, read)
                              : s.Fail(s.pos(), "expected an object");
    if (ok && !s.AtEnd()) ok = s.Fail(s.pos(), "unexpected text after the object");
    if (stopped) return Failure(stopped);
    if (!ok) return Failure(Invalid(s, 0, begin));
    doc_.raw_ = body;
    return on_envelope(doc_);
  }

  // The usual document of a list starts with the members asked for, in
  // that order, as texts without escapes and no white space between the
  // tokens ({"_key":"a","_id":"c/a","_rev":"r",...): when the object at
  // s.pos() does, reads them at once and moves past the object, as Walk
  // (Rest::kSkip) would have; else leaves s where it stood and answers
  // false, for Walk to read it. The names hold no byte JSON would escape.
  bool Lead(Scanner& s, const std::vector<LeadPattern>& leads, Document& out) {
    const char* const open = s.pos();
    const char* const end = s.end();
    const char* p = open + 1;
    for (std::size_t i = 0; i < leads.size(); ++i) {
      const LeadPattern& lead = leads[i];
      if (!lead.At(p, end)) return false;
      const char* const text = p + lead.bytes.size();
      const char* const quote = NextInString(text, end);
      if (quote == end || *quote != '"') return false;  // escaped, or a fault Walk words
      Field& f = out.fields_[i];
      f.kind = FieldKind::kString;
      f.raw = Between(text - 1, quote + 1);
      f.text = options_.decode_strings ? Between(text, quote) : std::string_view();
      p = quote + 1;
    }
    // What follows the members asked for is skipped, as Walk skips it, to
    // the end the framing pass found (without one, Walk follows it).
    const char* const close = s.KnownClose(open);
    if (close == nullptr) return false;
    std::fill(out.present_.begin(), out.present_.end(), true);
    s.MoveTo(close + 1);
    return true;
  }

  // A document of a list asked for no members (at s.pos(), inside `depth`
  // containers, its end found by the framing pass), stepped over as Walk
  // (Rest::kSkip) steps over it, its members checked the same way, in one
  // tight loop with none of the looking for names. Takes only what needs
  // none of Walk's wording: at a name with an escape (which Walk decodes
  // and so checks), or at anything Walk would refuse, answers false with s
  // where it stood, for Walk to read the document and word the fault.
  bool Skim(Scanner& s, int depth) {
    const char* const open = s.pos();
    const std::size_t mark = s.span_mark();
    const char* const close = s.KnownClose(open);
    const auto back = [&] {
      s.MoveTo(open);
      s.RewindSpans(mark);
      return false;
    };
    if (close == nullptr) return back();
    // The framing pass checked every string up to the closing brace (no
    // control character, no escape of one, closed), and nothing here reads
    // past it.
    const char* p = open + 1;
    auto space = [&] {
      while (IsSpace(*p)) ++p;
    };
    space();
    if (*p == '}') {
      if (p != close) return back();
      s.MoveTo(close + 1);
      return true;
    }
    for (;;) {
      if (*p != '"') return back();
      const char* q = NextInString(p + 1, close);
      if (*q != '"') return back();  // an escaped name (or the end)
      p = q + 1;
      space();
      if (*p != ':') return back();
      ++p;
      space();
      if (*p == '"') {
        // A value's text is not looked at: only for the quote that closes
        // it, the first one that an even run of backslashes (or none)
        // stands before.
        q = p + 1;
        for (;;) {
          q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(close - q)));
          if (q == nullptr) return back();
          std::size_t backslashes = 0;
          while (q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
          if (backslashes % 2 == 0) break;
          ++q;
        }
        p = q + 1;
      } else if (*p == '{' || *p == '[') {
        q = s.KnownClose(p);
        if (q == nullptr) return back();
        p = q + 1;
      } else {
        s.MoveTo(p);
        FieldKind kind;
        bool escaped = false;
        if (!s.Value(depth, &kind, &escaped)) return back();
        p = s.pos();
      }
      space();
      if (*p == ',') {
        ++p;
        space();
        continue;
      }
      if (*p != '}' || p != close) return back();
      s.MoveTo(close + 1);
      return true;
    }
  }

  // Pull's quick way through an array of documents held whole: one
  // framing pass over the body checks it and notes where every array and
  // object ends, then each document is walked where it stands, with none
  // of the per-document framing. It takes only bodies that pass that
  // check; on any fault (or a body it does not take) it gives up and
  // FeedWhole finds the fault and words it, as ReadAll would.
  enum class Quick { kDocument, kEnd, kGiveUp };

  Quick NextQuick(std::string_view body, const Document** out) {
    if (!quick_) {
      if (!StartQuick(body)) return GiveUp();
    }
    Scanner& s = *quick_;
    if (quick_end_) return Quick::kEnd;
    if (quick_docs_ != 0) {
      if (s.Take(']')) {
        quick_end_ = true;
        return Quick::kEnd;
      }
      if (!s.Take(',')) return GiveUp();
    }
    if (s.Peek() != '{') return GiveUp();
    const char* const first = s.pos();
    const char* const close = s.KnownClose(first);
    if (close == nullptr) return GiveUp();
    const std::size_t size = static_cast<std::size_t>(close + 1 - first);
    if (size > options_.max_document_bytes) return GiveUp();
    doc_.raw_ = Between(first, close + 1);
    doc_.offset_ = static_cast<std::uint64_t>(first - body.data());
    if (!options_.fields.empty()) {
      decoded_.clear();
      if (!Walk(s, 1, options_.fields, doc_, Rest::kLeave,
                [&](std::size_t, Field& f) { return ReadValue(s, 1, f, decoded_, size); })) {
        return GiveUp();
      }
    }
    s.MoveTo(close + 1);
    ++quick_docs_;
    *out = &doc_;
    return Quick::kDocument;
  }

  std::uint64_t quick_documents() const { return quick_docs_; }

 private:
  bool StartQuick(std::string_view body) {
    if (options_.framing != Framing::kArray || body.size() >= SpanIndex::kOpen) return false;
    if (!simdjson::validate_utf8(body.data(), body.size())) return false;
    const char* const begin = body.data();
    quick_.emplace(begin, begin + body.size(), options_.max_depth);
    Scanner& s = *quick_;
    if (s.Peek() != '[') return false;
    // The array itself is no level of its documents' nesting.
    Scanner pass(s.pos() + 1, s.end(), options_.max_depth);
    quick_spans_.Clear();
    quick_spans_.ReserveFor(body.size());
    quick_spans_.Opened(static_cast<std::size_t>(s.pos() - begin));
    if (!pass.Close('[', 0, &quick_spans_, begin) || !pass.AtEnd()) return false;
    s.UseSpans(begin, &quick_spans_.spans());
    (void)s.KnownClose(s.pos());
    s.Advance();
    quick_end_ = s.Take(']');
    return true;
  }

  Quick GiveUp() {
    decode_fault_.clear();
    return Quick::kGiveUp;
  }

 private:
  void Append(std::string_view chunk) {
    if (size_ + chunk.size() > capacity_) {
      std::size_t capacity = capacity_ == 0 ? 64 * 1024 : capacity_;
      while (capacity < size_ + chunk.size()) capacity *= 2;
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    if (!chunk.empty()) std::memcpy(data_.get() + size_, chunk.data(), chunk.size());
    size_ += chunk.size();
    bytes_ = data_.get();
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
        if (one_) break;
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
          spans_.Clear();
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
  // stopped: just past its closing brace (in_doc_ cleared) or at n. Its
  // brackets must pair, its strings close with no control character in
  // them, and no backslash may stand outside a string (wherever the chunks
  // split it).
  Result<std::size_t> ScanDocument(std::size_t i, std::size_t n) {
    const char* q = bytes_ + i;
    Error refused;
    auto bracket = [&](const char* at) __attribute__((always_inline)) {
      const auto k = static_cast<std::size_t>(at - bytes_);
      const char c = *at;
      if (c == '{' || c == '[') {
        if (static_cast<int>(open_.size()) >= options_.max_depth) {
          refused = Fail(k, "nesting too deep");
          return FramingStep::kFailed;
        }
        open_.push_back(c);
        spans_.Opened(k - doc_start_);
        return FramingStep::kMore;
      }
      if (open_.back() != (c == '}' ? '{' : '[')) {
        refused = Fail(k, "mismatched brackets");
        return FramingStep::kFailed;
      }
      open_.pop_back();
      spans_.Closed(k - doc_start_);
      return open_.empty() ? FramingStep::kDone : FramingStep::kMore;
    };
    FramingFault fault;
    switch (FollowFraming(&q, bytes_ + n, &framing_, &fault, bracket)) {
      case FramingStep::kMore: return n;
      case FramingStep::kDone: in_doc_ = false; return static_cast<std::size_t>(q - bytes_);
      case FramingStep::kFailed: break;
    }
    return Failure(refused ? refused : Fail(static_cast<std::size_t>(fault.at - bytes_), fault.what));
  }

  Result<void> Emit(std::size_t begin, std::size_t end, const DocumentCallback& on_document) {
    const char* const first = bytes_ + begin;
    doc_.raw_ = Between(first, bytes_ + end);
    doc_.offset_ = base_ + begin;
    if (!IsASCII(first, bytes_ + end) && !simdjson::validate_utf8(first, end - begin)) {
      return Failure(NotUTF8(doc_.offset_));
    }
    if (!options_.fields.empty()) {
      // The framing was checked on the way here and the document's end is
      // known: reading stops once every member asked for was found.
      Scanner s(first, bytes_ + end, options_.max_depth);
      // The framing pass found where the document's arrays and objects end.
      s.UseSpans(first, &spans_.spans());
      decoded_.clear();
      if (!Walk(s, 1, options_.fields, doc_, Rest::kLeave,
                [&](std::size_t, Field& f) { return ReadValue(s, 1, f, decoded_, end - begin); })) {
        return Failure(Invalid(s, doc_.offset_, first));
      }
    }
    ++documents_;
    return on_document(doc_);
  }

  Error NotUTF8(std::uint64_t offset) const {
    return Errorf("invalid JSON document at offset {}: the text is not UTF-8", offset);
  }

  // The scanner's fault in the document at `offset` (in the body) whose
  // first byte is at `first`.
  Error Invalid(const Scanner& s, std::uint64_t offset, const char* first) const {
    return InvalidAt(offset, s.fault(), offset + static_cast<std::uint64_t>(s.fault_at() - first));
  }
  // The same, for a fault `what` at offset `at` of the body.
  Error InvalidAt(std::uint64_t offset, const char* what, std::uint64_t at) const {
    if (!decode_fault_.empty()) {
      return Errorf("invalid JSON document at offset {}: {} at offset {}: {}", offset, what, at, decode_fault_);
    }
    return Errorf("invalid JSON document at offset {}: {} at offset {}", offset, what, at);
  }

  // What follows the last member a walk read.
  enum class Rest {
    kWalk,   // every member is walked (and checked)
    kLeave,  // not looked at: the caller knows where the object ends
    kSkip,   // skipped to the object's closing brace
  };

  // Walks the members of the object (at `depth`) whose opening brace is at
  // s.pos(), reading those named in `names` into out with read(index,
  // field), which finds s at the value; the first of a repeated name
  // counts. Once every name was found, the rest is treated as `rest` says.
  // With fold_case, a name no member has exactly is read from the first
  // member whose name matches it without regard to ASCII case; such a
  // member is read once the object's end shows that no exact one follows.
  template <class ReadFn>
  bool Walk(Scanner& s, int depth, const std::vector<std::string>& names, Document& out, Rest rest,
            const ReadFn& read) {
    std::fill(out.present_.begin(), out.present_.end(), false);
    const char* close = s.KnownClose(s.pos());
    s.Advance();
    if (s.Take('}')) return true;
    std::size_t found = 0;
    // The members matched only by folding case: the name's index and where
    // the value starts. Empty (and never allocated) for exact names.
    std::vector<std::pair<std::size_t, const char*>> folded;
    auto read_folded = [&] {
      const char* const after = s.pos();
      for (const auto& [index, value] : folded) {
        if (out.present_[index]) continue;
        s.MoveTo(value);
        if (!read(index, out.fields_[index])) return false;
        out.present_[index] = true;
      }
      s.MoveTo(after);
      return true;
    };
    for (;;) {
      if (s.Peek() != '"') return s.Fail(s.pos(), "expected a member name");
      const char* key = s.pos();
      bool escaped = false;
      if (!s.String(&escaped)) return false;
      const char* key_end = s.pos();
      if (!s.Take(':')) return s.Fail(s.pos(), "expected ':' after a member name");
      std::size_t index = Match(names, Between(key + 1, key_end - 1));
      if (index == kNoMatch && escaped) {
        // Only a name written with escapes can still be one of the names.
        key_.clear();
        if (!Decode(s, Between(key, key_end), key_)) return false;
        index = Match(names, key_);
      }
      s.SkipSpace();
      if (index == kNoMatch && options_.fold_case) {
        const std::size_t fold = MatchFold(names, escaped ? std::string_view(key_) : Between(key + 1, key_end - 1));
        if (fold != kNoMatch && !out.present_[fold] &&
            std::none_of(folded.begin(), folded.end(), [fold](const auto& f) { return f.first == fold; })) {
          folded.emplace_back(fold, s.pos());
        }
      }
      if (index != kNoMatch && !out.present_[index]) {
        if (!read(index, out.fields_[index])) return false;
        out.present_[index] = true;
        if (++found == names.size() && rest != Rest::kWalk) {
          if (rest == Rest::kLeave) return true;
          if (close == nullptr) return s.Close('{', depth);
          s.MoveTo(close + 1);
          return true;
        }
      } else {
        FieldKind kind;
        bool value_escaped = false;
        if (!s.Value(depth, &kind, &value_escaped)) return false;
      }
      if (s.Take(',')) continue;
      if (s.Take('}')) return folded.empty() || read_folded();
      return s.Fail(s.pos(), "expected ',' or '}' after a member");
    }
  }

  static constexpr std::size_t kNoMatch = ~std::size_t{0};

  static std::size_t MatchFold(const std::vector<std::string>& names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (strings::EqualFold(names[i], key)) return i;
    }
    return kNoMatch;
  }

  static std::size_t Match(const std::vector<std::string>& names, std::string_view key) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = names[i];
      if (name.size() != key.size()) continue;
      std::size_t k = 0;
      while (k < key.size() && name[k] == key[k]) ++k;
      if (k == key.size()) return i;
    }
    return kNoMatch;
  }

  // Decodes the string `quoted` (as written) onto out, checking its escapes.
  bool Decode(Scanner& s, std::string_view quoted, std::string& out) {
    if (auto r = AppendUnescaped(quoted, out); !r) {
      decode_fault_ = r.error().Text();
      return s.Fail(quoted.data(), "invalid string");
    }
    return true;
  }

  // Reads the value at s.pos() (inside `depth` arrays and objects) into f.
  // A string with escapes is decoded onto `decoded`, which is given room
  // for `room` bytes (as much as the strings of the object being read can
  // take) before its first one, so that the texts decoded earlier stay put.
  bool ReadValue(Scanner& s, int depth, Field& f, std::string& decoded, std::size_t room) {
    const char* start = s.pos();
    bool escaped = false;
    if (!s.Value(depth, &f.kind, &escaped)) return false;
    f.raw = Between(start, s.pos());
    f.text = {};
    if (f.kind == FieldKind::kObject || f.kind == FieldKind::kArray) return FirstItem(s, depth, start);
    if (f.kind != FieldKind::kString || !options_.decode_strings) return true;
    if (!escaped) {
      f.text = f.raw.substr(1, f.raw.size() - 2);
      return true;
    }
    if (decoded.empty() && decoded.capacity() < room) decoded.reserve(room);
    const std::size_t old = decoded.size();
    if (!Decode(s, f.raw, decoded)) return false;
    f.text = std::string_view(decoded).substr(old);
    return true;
  }

  // An array or object read as a member (whose bracket is at `open`,
  // inside `depth` containers, its end found) is empty or starts with a
  // whole element or member. (The rest was followed only as far as finding
  // its end needs.)
  bool FirstItem(Scanner& s, int depth, const char* open) {
    const char close = *open == '{' ? '}' : ']';
    Scanner first(open + 1, s.pos(), options_.max_depth);
    if (first.Take(close)) return true;
    bool escaped = false;
    FieldKind kind;
    if (close == '}') {
      if (first.Peek() != '"' || !first.String(&escaped)) return s.Fail(first.pos(), "expected a member name");
      if (!first.Take(':')) return s.Fail(first.pos(), "expected ':' after a member name");
    }
    if (!first.Value(depth + 1, &kind, &escaped)) return s.Fail(first.fault_at(), first.fault());
    if (first.Peek() != ',' && first.Peek() != close) {
      return s.Fail(first.pos(), close == '}' ? "expected ',' or '}' after a member" : "expected ',' or ']' after an element");
    }
    return true;
  }

  ReaderOptions options_;
  Document doc_;
  Error failed_;

  // The unconsumed bytes: data_, or a whole body borrowed by FeedWhole.
  // bytes_ points at them.
  const char* bytes_ = nullptr;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t base_ = 0;  // body offset of data_[0]

  // Decoded strings: of the document (or envelope) being read, of a list's
  // document, and of a member name.
  std::string decoded_;
  std::string item_decoded_;
  std::string key_;
  std::string decode_fault_;  // why a string was refused

  Phase phase_;
  std::size_t scan_ = 0;  // bytes looked at
  bool in_doc_ = false;
  std::size_t doc_start_ = 0;
  std::string open_;  // the brackets open in the document, innermost last
  SpanIndex spans_;   // where the document's arrays and objects lie
  FramingState framing_;  // where the document's scan stands
  std::uint64_t documents_ = 0;
  bool one_ = false;  // Scan stops after one document (Pull)
  // Pull's quick way (NextQuick).
  std::optional<Scanner> quick_;
  SpanIndex quick_spans_;
  std::uint64_t quick_docs_ = 0;
  bool quick_end_ = false;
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

Result<void> ReadAllPadded(std::string_view body, std::size_t, ReaderOptions options,
                           const DocumentCallback& on_document) {
  return ReadAll(body, std::move(options), on_document);
}

Result<void> ReadAll(std::string_view body, ReaderOptions options, const DocumentCallback& on_document) {
  Reader reader(std::move(options));
  try {
    VZ_TRY(reader.impl_->FeedWhole(body, on_document));
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
  return reader.Finish();
}

Pull::Pull(std::string_view body, ReaderOptions options)
    : reader_(std::move(options)),
      body_(body),
      take_([this](const Document& d) -> Result<void> {
        current_ = &d;
        return Ok();
      }) {}

Pull::~Pull() = default;

Result<const Document*> Pull::Next() {
  started_ = true;
  if (skipped_) return nullptr;
  try {
    if (quick_) {
      const Document* d = nullptr;
      switch (reader_.impl_->NextQuick(body_, &d)) {
        case Reader::Impl::Quick::kDocument: return d;
        case Reader::Impl::Quick::kEnd: return nullptr;
        case Reader::Impl::Quick::kGiveUp: break;
      }
      // The documents handed over already are found again, and passed.
      quick_ = false;
      for (std::uint64_t n = reader_.impl_->quick_documents(); n > 0; --n) {
        current_ = nullptr;
        VZ_TRY(reader_.impl_->FeedWhole(body_, take_, true));
        if (!current_) break;
      }
    }
    if (ended_) {
      VZ_TRY(reader_.impl_->Finish());
      return nullptr;
    }
    current_ = nullptr;
    VZ_TRY(reader_.impl_->FeedWhole(body_, take_, true));
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
  if (current_) return current_;
  ended_ = true;
  VZ_TRY(reader_.impl_->Finish());
  return nullptr;
}

std::optional<std::uint64_t> Pull::SkipPlain(const std::vector<std::string>& absent) {
  if (started_ || skipped_) return std::nullopt;
  const ReaderOptions& options = reader_.impl_->options();
  // A document is never larger than the body, nor nested deeper than one.
  if (options.framing != Framing::kArray || body_.size() > options.max_document_bytes || options.max_depth < 1 ||
      !simdjson::validate_utf8(body_.data(), body_.size())) {
    return std::nullopt;
  }
  // Member names are short: compared byte by byte, and only those of an
  // absent name's length and first byte.
  // (Where the reader folds case, a name's first byte is looked for in
  // both cases.)
  const bool fold = options.fold_case;
  auto cases = [fold](char c) {
    const char other = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A')
                       : c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a')
                                              : c;
    return std::array<char, 2>{c, fold ? other : c};
  };
  std::uint64_t sizes = 0;
  bool long_names = false;
  std::uint64_t firsts[4] = {};
  for (const std::string& name : absent) {
    if (name.size() < 64) {
      sizes |= std::uint64_t{1} << name.size();
    } else {
      long_names = true;
    }
    if (!name.empty()) {
      for (const char first : cases(name[0])) {
        const auto c = static_cast<unsigned char>(first);
        firsts[c >> 6] |= std::uint64_t{1} << (c & 63);
      }
    }
  }
  auto among = [&absent, sizes, long_names, &firsts, fold](std::string_view key) {
    if (key.size() < 64 ? (sizes >> key.size() & 1) == 0 : !long_names) return false;
    if (!key.empty()) {
      const auto c = static_cast<unsigned char>(key[0]);
      if ((firsts[c >> 6] >> (c & 63) & 1) == 0) return false;
    }
    for (const std::string& name : absent) {
      if (fold ? strings::EqualFold(name, key) : name == key) return true;
    }
    return false;
  };
  // The usual answer, written compactly, is recognised from its blocks'
  // masks; only names starting with an absent name's first byte (a quote
  // for an empty one) are compared.
  PlainScan scan;
  bool all_names = false;
  for (const std::string& name : absent) {
    for (const char c : name.empty() ? std::array<char, 2>{'"', '"'} : cases(name[0])) {
      char* const known = scan.firsts + scan.first_count;
      if (std::find(scan.firsts, known, c) != known) continue;
      if (scan.first_count == 4) {
        all_names = true;
        break;
      }
      scan.firsts[scan.first_count++] = c;
    }
    if (all_names) break;
  }
  if (auto n = CountCompactPlain(body_, among, scan, all_names)) {
    skipped_ = true;
    return n;
  }
  const char* p = body_.data();
  const char* const end = p + body_.size();
  // The usual answer has no white space between its tokens.
  auto take = [&](char c) {
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    while (p < end && IsSpace(*p)) ++p;
    if (p == end || *p != c) return false;
    ++p;
    return true;
  };
  // A string with no escape and no control character in it: its text is
  // its bytes, as the reader would decode it.
  auto text = [&](std::string_view* out) {
    if (!take('"')) return false;
    const char* close = NextInString(p, end);
    if (close == end || *close != '"') return false;
    *out = Between(p, close);
    p = close + 1;
    return true;
  };
  auto member = [&] {
    std::string_view name, value;
    if (!text(&name) || among(name) || !take(':')) return false;
    while (p < end && IsSpace(*p)) ++p;
    if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
      p += 4;
      return true;
    }
    return text(&value);
  };
  const std::optional<std::uint64_t> n = CountFlatDocuments(take, member);
  if (!n) return std::nullopt;
  while (p < end && IsSpace(*p)) ++p;
  if (p != end) return std::nullopt;
  skipped_ = true;
  return n;
}

Result<void> ReadEnvelope(std::string_view body, std::size_t, ReaderOptions envelope, std::size_t list,
                          const std::vector<std::string>& document_fields, const DocumentCallback& on_document,
                          const DocumentCallback& on_envelope, ArrivingFraming* framing) {
  if (list >= envelope.fields.size()) return Failure(New("the list is not one of the envelope's members"));
  Reader reader(std::move(envelope));
  try {
    return reader.impl_->ReadEnvelope(body, list, document_fields, on_document, on_envelope, framing);
  } catch (const std::bad_alloc&) {
    return Failure(Errorf("out of memory while reading a JSON body"));
  }
}

}  // namespace vivodareze::jsonscan
