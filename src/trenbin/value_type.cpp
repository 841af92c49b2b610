/*
 * Works out, at compile time, what each head byte of an encoded value means, and turns value types
 * and lengths into text. MakeTables fills one HeadTables, stored as kHeadTables, and the inline
 * lookups in the header index it by head byte. A zero entry means that the head has no such rule.
 */
#include "trenbin/value_type.h"

namespace vivodareze::trenbin {
namespace {

using internal::HeadTables;

constexpr HeadTables MakeTables() {
  HeadTables t;
  for (auto& v : t.type) v = ValueType::None;
  // Head 0x00 has type None but a size of 1, unlike heads without a size rule, which keep 0.
  t.fixed[0x00] = 1;
  t.type[0x01] = ValueType::Array;
  t.fixed[0x01] = 1;
  for (int h = 0x02; h <= 0x09; ++h) t.type[h] = ValueType::Array;
  t.type[0x0a] = ValueType::Object;
  t.fixed[0x0a] = 1;
  for (int h = 0x0b; h <= 0x12; ++h) t.type[h] = ValueType::Object;
  t.type[0x13] = ValueType::Array;
  t.type[0x14] = ValueType::Object;
  const std::uint8_t widths[4] = {1, 2, 4, 8};
  for (int i = 0; i < 4; ++i) {
    for (int base : {0x02, 0x06, 0x0b, 0x0f}) t.width[base + i] = widths[i];
    t.first_sub[0x02 + i] = static_cast<std::uint8_t>(1 + widths[i]);
    // Room for the head and two fields: widths 1, 2 and 4 give 3, 5 and 9. Width 8 also gives 9,
    // not 17.
    const std::uint8_t indexed = widths[i] == 8 ? 9 : static_cast<std::uint8_t>(1 + 2 * widths[i]);
    for (int base : {0x06, 0x0b, 0x0f}) t.first_sub[base + i] = indexed;
  }
  t.type[0x17] = ValueType::Illegal;
  t.fixed[0x17] = 1;
  t.type[0x18] = ValueType::Null;
  t.fixed[0x18] = 1;
  t.type[0x19] = t.type[0x1a] = ValueType::Bool;
  t.fixed[0x19] = t.fixed[0x1a] = 1;
  t.type[0x1b] = ValueType::Double;
  t.type[0x1c] = ValueType::UTCDate;
  t.type[0x1d] = ValueType::External;
  t.fixed[0x1b] = t.fixed[0x1c] = t.fixed[0x1d] = 9;
  t.type[0x1e] = ValueType::MinKey;
  t.type[0x1f] = ValueType::MaxKey;
  t.fixed[0x1e] = t.fixed[0x1f] = 1;
  for (int h = 0x20; h <= 0x27; ++h) {
    t.type[h] = ValueType::Int;
    // Head plus 1 to 8 bytes: 0x20 gives 2, 0x27 gives 9.
    t.fixed[h] = static_cast<std::uint8_t>(h - 0x1e);
  }
  for (int h = 0x28; h <= 0x2f; ++h) {
    t.type[h] = ValueType::UInt;
    t.fixed[h] = static_cast<std::uint8_t>(h - 0x26);
  }
  for (int h = 0x30; h <= 0x3f; ++h) {
    t.type[h] = ValueType::SmallInt;
    t.fixed[h] = 1;
  }
  for (int h = 0x40; h <= 0xbe; ++h) {
    t.type[h] = ValueType::String;
    // The head carries the string length: 0x40 gives 1, 0xbe gives 127.
    t.fixed[h] = static_cast<std::uint8_t>(1 + h - 0x40);
  }
  t.type[0xbf] = ValueType::String;
  for (int h = 0xc0; h <= 0xc7; ++h) t.type[h] = ValueType::Binary;
  for (int h = 0xc8; h <= 0xd7; ++h) t.type[h] = ValueType::BCD;
  for (int h = 0xf0; h <= 0xff; ++h) t.type[h] = ValueType::Custom;
  t.fixed[0xf0] = 2;
  t.fixed[0xf1] = 3;
  t.fixed[0xf2] = 5;
  t.fixed[0xf3] = 9;
  return t;
}


// Indexed by the number of the ValueType, so the order must follow the enum.
constexpr std::array<std::string_view, 18> kNames = {
    "None", "Illegal", "Null", "Bool",    "Array", "Object", "Double", "UTCDate", "External",
    "MinKey", "MaxKey", "Int", "UInt",    "SmallInt", "String", "Binary", "BCD", "Custom"};

}  // namespace

constexpr internal::HeadTables internal::kHeadTables = MakeTables();

std::string_view String(ValueType t) {
  const int i = static_cast<int>(t);
  // A cast can put any int into the enum, hence both bounds.
  if (i < 0 || i >= static_cast<int>(kNames.size())) return {};
  return kNames[i];
}

std::string String(ValueLength v) { return std::to_string(v); }


}  // namespace vivodareze::trenbin
