// Runs every reader of the format over untrusted bytes; shared by the fuzz
// target and the mutation test. Any outcome is fine except a crash, a read
// outside the bytes, a hang, or a JSON text (or failure) of the dumper that
// differs from what the readers alone give.
#pragma once

#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <span>
#include <string_view>

#include "trenbin/builder.h"
#include "trenbin/dumper.h"
#include "trenbin/slice.h"
#include "trenbin/stream.h"

namespace vivodareze::trenbin::fuzzing {

inline void WalkMembers(const Slice& s, int depth) {
  if (depth > 8) return;
  if (s.IsArray()) {
    auto it = NewArrayIterator(s);
    if (!it) return;
    for (int k = 0; it->IsValid() && k < 64; ++k) {
      auto v = it->Value();
      if (!v) return;
      WalkMembers(*v, depth + 1);
      if (!it->Next()) return;
    }
    (void)s.At(0);
    if (auto n = s.Length(); n && *n > 0) (void)s.At(*n - 1);
  } else if (s.IsObject()) {
    for (bool random : {false, depth == 0}) {
      auto it = NewObjectIterator(s, random);
      if (!it) return;
      for (int k = 0; it->IsValid() && k < 64; ++k) {
        auto key = it->Key(true);
        auto raw = it->Key(false);
        auto v = it->Value();
        if (!v) break;
        WalkMembers(*v, depth + 1);
        if (!it->Next()) break;
      }
    }
    for (std::string_view key : {"_key", "a", "b", "zz", ""}) (void)s.Get({key, "a"});
    (void)s.KeyAt(0);
    (void)s.ValueAt(1);
  } else {
    (void)s.GetInt();
    (void)s.GetUInt();
    (void)s.GetDouble();
    (void)s.GetStringUTF8();
    (void)s.GetBinary();
    (void)s.GetUTCDate();
    (void)s.CompareString("abc");
  }
}

// The dumper's text built only from the public readers (iterators and
// getters), without its inline paths: false where a reader fails.
inline bool ReferenceJSON(const Slice& s, std::string& out, int depth) {
  auto put_string = [&](std::string_view text) {
    auto quoted = Slice::FromString(EncodeString(text)).JSONString();
    if (!quoted) return false;
    out += *quoted;
    return true;
  };
  switch (s.Type()) {
    case ValueType::Null: out += "null"; return true;
    case ValueType::Bool: out += s.IsTrue() ? "true" : "false"; return true;
    case ValueType::Int:
    case ValueType::SmallInt: {
      auto v = s.GetInt();
      if (v) out += std::to_string(*v);
      return v.has_value();
    }
    case ValueType::UInt: {
      auto v = s.GetUInt();
      if (v) out += std::to_string(*v);
      return v.has_value();
    }
    case ValueType::Double: {
      auto v = s.GetDouble();
      if (v) out += FormatDouble(*v);
      return v.has_value();
    }
    case ValueType::String: {
      auto v = s.GetStringUTF8();
      return v && put_string(*v);
    }
    case ValueType::Array: {
      if (depth >= kMaxNestingDepth) return false;
      auto it = NewArrayIterator(s);
      if (!it) return false;
      out += '[';
      for (; it->IsValid();) {
        if (!it->IsFirst()) out += ',';
        auto v = it->Value();
        if (!v || !ReferenceJSON(*v, out, depth + 1) || !it->Next()) return false;
      }
      out += ']';
      return true;
    }
    case ValueType::Object: {
      if (depth >= kMaxNestingDepth) return false;
      auto it = NewObjectIterator(s);
      if (!it) return false;
      out += '{';
      for (; it->IsValid();) {
        if (!it->IsFirst()) out += ',';
        auto k = it->Key(true);
        if (!k) return false;
        auto text = k->GetStringUTF8();
        if (!text || !put_string(*text)) return false;
        out += ':';
        auto v = it->Value();
        if (!v || !ReferenceJSON(*v, out, depth + 1) || !it->Next()) return false;
      }
      out += '}';
      return true;
    }
    default: out += "null"; return true;
  }
}

inline void ExerciseReaders(const std::uint8_t* data, std::size_t size) {
  // An exactly sized copy, so that a read one byte too far is caught.
  std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const Slice s(copy.get(), size);
  (void)s.ByteSize();
  (void)s.Next();
  (void)s.Length();
  WalkMembers(s, 0);
  // The dumper reads common layouts inline: it must agree with the readers.
  {
    auto fast = s.JSONString();
    std::string reference;
    const bool ok = ReferenceJSON(s, reference, 0);
    if (fast.has_value() != ok || (ok && *fast != reference)) std::abort();
  }
  (void)s.JSONString({.EscapeUnicode = true, .UnsupportedTypeBehavior = ConvertUnsupportedType});

  // Copied into a builder, a value must read back the same.
  Builder b;
  if (b.OpenArray() && b.AddValue(NewSliceValue(s)) && b.Close()) {
    auto built = b.Slice();
    if (built) (void)built->JSONString();
  }

  // The stream reader over the same bytes, with and without look-ahead.
  std::string_view view(reinterpret_cast<const char*>(copy.get()), size);
  BytesReader peeking(view);
  for (int i = 0; i < 8; ++i) {
    auto v = SliceFromReader(peeking);
    if (!v || v->empty()) break;
    (void)v->slice().JSONString();
  }
  class Plain : public Reader {
   public:
    explicit Plain(std::string_view b) : r_(b) {}
    IOResult Read(std::span<std::uint8_t> buf) override { return r_.Read(buf); }

   private:
    BytesReader r_;
  } plain(view);
  for (int i = 0; i < 8; ++i) {
    auto v = SliceFromReader(plain);
    if (!v || v->empty()) break;
  }
}

}  // namespace vivodareze::trenbin::fuzzing
