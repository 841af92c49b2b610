/*
 * Supports the conversion between program values and TrenBin: it matches keys to named fields,
 * copies Generic trees into a Builder and back out of a Slice, and keeps decoding errors.
 * FindField relies on the active marks that SettleNames sets, and tries exact names before folded
 * ones. EncodeGeneric and GenericFromSlice call themselves for members, pass the depth along and
 * stop beyond kMaxNestingDepth. DecodeState holds the first error together with the struct and
 * field names current at that moment.
 */
#include "trenbin/codec.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "platform/base64/base64.h"
#include "platform/json/writer.h"
#include "platform/strings/fold.h"
#include "trenbin/format_internal.h"

namespace vivodareze::trenbin::internal {

std::string DemangledName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free. If demangling
  // fails, the mangled name is used instead.
  std::unique_ptr<char, decltype(&std::free)> full(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   &std::free);
  std::string name = status == 0 && full ? std::string(full.get()) : std::string(type.name());
  // Drop namespace qualifiers outside template arguments: a::b::C -> C.
  int angle = 0;
  std::size_t start = 0;
  // Each separator outside angle brackets moves the start behind it, so a::B<c::D> becomes
  // B<c::D>. The bound i + 1 keeps the look at the next character inside the text.
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    if (name[i] == '>') --angle;
    if (angle == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

namespace {

bool IsASCIILetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Decodes one UTF-8 character; invalid bytes count as one character each.
std::uint32_t NextRune(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::uint32_t cp = c;
  const int len = UTF8LeadByte(c, &cp);
  // A bad lead byte, or a sequence cut off by the end of the text, uses up one byte. Thus i moves
  // forward on each call and the loops built on it end.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return c >= 0x80 ? 0xfffd : c;
  }
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// Simple case folding for the scripts field names use: ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic; the Kelvin sign folds to k and the
// long s to s.
std::uint32_t Fold(std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x212a) return 'k';
  if (c == 0x17f) return 's';
  // 0xd7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;
  if (c >= 0x100 && c <= 0x17e && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    // Capitals are even in most of this block, so 0x100 folds to 0x101. In these two stretches
    // they are odd, so 0x139 folds to 0x13a.
    const bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17e);
    if (odd_lower) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c == 0x3c2) return 0x3c3;  // final sigma
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  // These Cyrillic capitals lie 80 below their small letters, unlike the 32 of the main alphabet:
  // 0x401 folds to 0x451.
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  return c;
}

// Compares character by character with separate positions, because letters that fold together can
// differ in length: the Kelvin sign takes three bytes and k takes one. The final test refuses a
// text that merely begins with the other.
bool UnicodeEqualFold(std::string_view s, std::string_view t) {
  std::size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    if (Fold(NextRune(s, i)) != Fold(NextRune(t, j))) return false;
  }
  return i == s.size() && j == t.size();
}

// For names with k or s: ASCII case folding plus the Kelvin sign and the
// long s in the key.
bool EqualFoldRight(std::string_view s, std::string_view t) {
  // The name s must be ASCII, so each of its bytes stands for one character, while j may advance
  // by several bytes in the key.
  std::size_t j = 0;
  for (unsigned char sb : s) {
    if (j >= t.size()) return false;
    const auto tb = static_cast<unsigned char>(t[j]);
    if (tb < 0x80) {
      if (tb != sb) {
        const unsigned char lower = sb | 0x20;
        // Setting bit 0x20 makes letters lower case but would also make unrelated signs equal, so
        // a byte that is not a letter has to match exactly.
        if (!IsASCIILetter(sb) || lower != (tb | 0x20)) return false;
      }
      ++j;
      continue;
    }
    const std::uint32_t r = NextRune(t, j);
    if (r == 0x212a && (sb == 'k' || sb == 'K')) continue;
    if (r == 0x17f && (sb == 's' || sb == 'S')) continue;
    return false;
  }
  return j == t.size();
}

// Needs a name made of letters alone. Clearing bit 0x20 would otherwise treat @ and the backquote
// as equal.
bool SimpleLetterEqualFold(std::string_view s, std::string_view t) {
  if (s.size() != t.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & ~0x20) != (static_cast<unsigned char>(t[i]) & ~0x20)) return false;
  }
  return true;
}

}  // namespace

// Picks the cheapest comparison that is still right for the name. The order of the tests matters:
// user_id has both an s and a sign that is no letter, and must take the route that accepts a long
// s in the key.
bool FoldEquals(std::string_view name, std::string_view key) {
  bool non_ascii = false, special = false, non_letter = false;
  for (unsigned char c : name) {
    if (c >= 0x80) non_ascii = true;
    if (c == 'k' || c == 'K' || c == 's' || c == 'S') special = true;
    if (!IsASCIILetter(c)) non_letter = true;
  }
  if (non_ascii) return UnicodeEqualFold(name, key);
  if (special) return EqualFoldRight(name, key);
  if (non_letter) return strings::EqualFold(name, key);
  return SimpleLetterEqualFold(name, key);
}

// An entry becomes active when it alone has the smallest depth for its name. Depths 0, 1 and 1
// leave the first active; 1 and 1 leave neither, so an ambiguous name matches nothing.
void SettleNames(std::vector<PlanEntry>& plan) {
  for (auto& e : plan) {
    int min_depth = e.depth;
    int at_min = 0;
    for (const auto& o : plan) {
      if (o.name != e.name) continue;
      if (o.depth < min_depth) {
        min_depth = o.depth;
        // A shallower entry makes the count so far worthless. The inner loop also meets e itself,
        // so a name that occurs once ends with a count of 1.
        at_min = 0;
      }
      if (o.depth == min_depth) ++at_min;
    }
    e.active = e.depth == min_depth && at_min == 1;
  }
}

// Exact matches get a full pass first. With Name and name in the plan, the key name finds the
// second entry, although the first would match by folding. The result is -1 when nothing matches.
int FindField(const std::vector<PlanEntry>& plan, std::string_view key) {
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].active && plan[i].name == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i].active && FoldEquals(plan[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  auto decoded = base64::Decode(text);
  if (!decoded) return Failure(decoded.error());
  return std::vector<std::uint8_t>(decoded->begin(), decoded->end());
}

std::string QuotedJSON(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// If a member fails, the arrays and objects already opened stay open in b, so its bytes can't be
// read until it is cleared or closed.
Result<void> EncodeGeneric(Builder& b, const Generic& g, bool quoted, int depth) {
  if (depth > kMaxNestingDepth) return Failure(WithStackHook(NestingTooDeepError));
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return b.AddValue(NullValue());
        } else if constexpr (std::is_same_v<V, Generic::List>) {
          VZ_TRY(b.OpenArray());
          for (const auto& item : v) VZ_TRY(EncodeGeneric(b, item, quoted, depth + 1));
          return b.Close();
        } else if constexpr (std::is_same_v<V, Generic::Map>) {
          VZ_TRY(b.OpenObject());
          for (const auto& [k, item] : v) {
            // The key has to come first: the builder then takes the next value, even a nested
            // array or object, as belonging to it.
            VZ_TRY(b.AddKey(k));
            VZ_TRY(EncodeGeneric(b, item, quoted, depth + 1));
          }
          return b.Close();
        } else {
          return EncodeValue(b, v, quoted, depth);
        }
      },
      g.value);
}

// Arrays and maps are gathered in a local and moved into out at the end, so a failure in a member
// leaves out as it was.
Result<void> GenericFromSlice(const Slice& v, Generic& out, int depth, const AttributeIDTranslator* translator) {
  if (depth > kMaxNestingDepth) return Failure(WithStackHook(NestingTooDeepError));
  switch (v.Type()) {
    case ValueType::Null:
      out.value = std::monostate{};
      return Ok();
    case ValueType::Bool:
      out.value = v.IsTrue();
      return Ok();
    case ValueType::Int:
    case ValueType::SmallInt: {
      auto i = v.GetInt();
      if (!i) return Failure(i.error());
      out.value = *i;
      return Ok();
    }
    case ValueType::UInt: {
      auto u = v.GetUInt();
      if (!u) return Failure(u.error());
      out.value = *u;
      return Ok();
    }
    case ValueType::Double: {
      auto d = v.GetDouble();
      if (!d) return Failure(d.error());
      out.value = *d;
      return Ok();
    }
    case ValueType::String: {
      auto s = v.GetString();
      if (!s) return Failure(s.error());
      out.value = std::move(*s);
      return Ok();
    }
    case ValueType::Binary: {
      auto bytes = v.GetBinary();
      if (!bytes) return Failure(bytes.error());
      out.value = Generic::Bytes(bytes->begin(), bytes->end());
      return Ok();
    }
    case ValueType::Array: {
      auto it = NewArrayIterator(v);
      if (!it) return Failure(it.error());
      Generic::List list;
      list.reserve(it->size());  // bounded by the value's bytes
      for (; it->IsValid();) {
        auto m = it->Value();
        if (!m) return Failure(m.error());
        // The member is added empty and filled in place. The reference stays valid because this
        // list doesn't grow during the nested call.
        list.emplace_back();
        VZ_TRY(GenericFromSlice(*m, list.back(), depth + 1, translator));
        VZ_TRY(it->Next());
      }
      out.value = std::move(list);
      return Ok();
    }
    case ValueType::Object: {
      auto it = NewObjectIterator(v);
      if (!it) return Failure(it.error());
      Generic::Map map;
      for (; it->IsValid();) {
        auto key = it->Key(true, translator);
        if (!key) return Failure(key.error());
        auto text = key->GetString();
        if (!text) return Failure(text.error());
        auto m = it->Value();
        if (!m) return Failure(m.error());
        Generic item;
        VZ_TRY(GenericFromSlice(*m, item, depth + 1, translator));
        // A repeated key replaces the earlier value, so the member reached last wins.
        map.insert_or_assign(std::move(*text), std::move(item));
        VZ_TRY(it->Next());
      }
      out.value = std::move(map);
      return Ok();
    }
    default:
      return Failure(Errorf("unknown literal type: {}", String(v.Type())));
  }
}

Error UnknownBCD() { return New("Unknown type BCD"); }

// Keeps the first error and drops later ones. A type error that names neither struct nor field is
// rebuilt with the current names; one that already has either is kept unchanged.
void DecodeState::Record(Error err) {
  if (saved) return;
  if (const auto* t = As<UnmarshalTypeError>(err);
      t != nullptr && t->Struct().empty() && t->Field().empty() && (!struct_name.empty() || !field_name.empty())) {
    saved = MakeError<UnmarshalTypeError>(t->Value(), t->Type(), struct_name, field_name);
    return;
  }
  saved = std::move(err);
}

// Unlike Record, this replaces names the error already carries, and it returns the result without
// saving it.
Error DecodeState::HookError(Error err) const {
  if (const auto* t = As<UnmarshalTypeError>(err);
      t != nullptr && (!struct_name.empty() || !field_name.empty())) {
    return MakeError<UnmarshalTypeError>(t->Value(), t->Type(), struct_name, field_name);
  }
  return err;
}

}  // namespace vivodareze::trenbin::internal
