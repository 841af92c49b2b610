#include "quorvex/v2/connection/array.h"

#include <algorithm>

namespace vivodareze::quorvex::v2::connection {

namespace {

// A piece of body text is dropped from the front of the buffer once this much
// has been read past, so the buffer holds about one element and one piece.
constexpr size_t kCompactAt = 64 * 1024;

}  // namespace

Target IntoArray(Array& array) {
  return Target{[&array](std::string_view text) { return array.UnmarshalJSON(text); }};
}

bool Array::FillLocked() {
  if (eof_ || err_) return false;
  if (pos_ >= kCompactAt && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  auto piece = source_();
  if (!piece) {
    eof_ = true;
    if (!Is(piece.error(), ErrEOF)) err_ = piece.error();
    return false;
  }
  buf_.append(*piece);
  peak_ = std::max(peak_, buf_.size());
  return true;
}

bool Array::SkipLocked() {
  while (true) {
    while (pos_ < buf_.size() && (IsJSONBlank(buf_[pos_]) || buf_[pos_] == ',')) ++pos_;
    if (pos_ < buf_.size()) return true;
    if (!FillLocked()) return false;
  }
}

Result<void> Array::OpenLocked() {
  while (pos_ < buf_.size() && IsJSONBlank(buf_[pos_])) ++pos_;
  while (pos_ >= buf_.size()) {
    if (!FillLocked()) return Failure(err_ ? err_ : New("unexpected end of JSON input"));
    while (pos_ < buf_.size() && IsJSONBlank(buf_[pos_])) ++pos_;
  }
  // The opening bracket; which token it is does not matter.
  ++pos_;
  return Ok();
}

Result<void> Array::UnmarshalJSON(std::string_view text) {
  std::lock_guard lock(mu_);
  size_t i = 0;
  while (i < text.size() && IsJSONBlank(text[i])) ++i;
  if (i == text.size()) return Failure(New("unexpected end of JSON input"));
  source_ = nullptr;
  buf_.assign(text);
  pos_ = i + 1;
  eof_ = true;
  err_ = Error();
  return Ok();
}

Result<void> Array::FromStream(Source source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
  buf_.clear();
  pos_ = 0;
  eof_ = false;
  err_ = Error();
  return OpenLocked();
}

bool Array::More() {
  std::lock_guard lock(mu_);
  if (err_ || !SkipLocked()) return false;
  return buf_[pos_] != ']' && buf_[pos_] != '}';
}

Result<std::string> Array::NextRawLocked() {
  if (err_) return Failure(err_);
  if (!SkipLocked()) return Failure(err_ ? err_ : ErrEOF);
  if (buf_[pos_] == ']' || buf_[pos_] == '}') return Failure(ErrEOF);
  ValueScanner scanner;
  while (true) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    auto end = scanner.Scan(rest, eof_);
    if (!end) {
      err_ = end.error();
      return Failure(err_);
    }
    const size_t length = *end ? **end : rest.size();
    if (max_element_ > 0 && length > max_element_) {
      err_ = Errorf("array element longer than {} bytes", max_element_);
      return Failure(err_);
    }
    if (*end) {
      std::string element(rest.substr(0, **end));
      pos_ += **end;
      return element;
    }
    // FillLocked may drop the consumed front; the scanner's offsets count
    // from pos_, which moves with it. At the end the scan runs once more with
    // at_end set.
    if (!FillLocked() && err_) return Failure(err_);
  }
}

Result<std::string> Array::NextRaw() {
  std::lock_guard lock(mu_);
  return NextRawLocked();
}

Result<void> Array::Unmarshal(const Target& target) {
  std::lock_guard lock(mu_);
  auto raw = NextRawLocked();
  if (!raw) return Failure(raw.error());
  if (target.json) return target.json(*raw);
  return Failure(ErrReaderOutputBytes);
}

}  // namespace vivodareze::quorvex::v2::connection
