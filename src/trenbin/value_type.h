// The value types of the TrenBin format and the meaning of every head byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vivodareze::trenbin {

// The type of an encoded value; the numbering is part of the format's API.
enum class ValueType : int {
  None = 0,
  Illegal = 1,
  Null = 2,
  Bool = 3,
  Array = 4,
  Object = 5,
  Double = 6,
  UTCDate = 7,
  External = 8,
  MinKey = 9,
  MaxKey = 10,
  Int = 11,
  UInt = 12,
  SmallInt = 13,
  String = 14,
  Binary = 15,
  BCD = 16,
  Custom = 17,
};

// Unsigned 64-bit byte sizes, counts, positions and offsets.
using ValueLength = std::uint64_t;

// "None", "Illegal", ... as the type is named; "" for a number outside 0-17.
std::string_view String(ValueType t);
// Decimal text.
std::string String(ValueLength v);

namespace internal {
struct HeadTables {
  std::array<ValueType, 256> type{};
  std::array<std::uint8_t, 256> fixed{};
  std::array<std::uint8_t, 256> width{};
  std::array<std::uint8_t, 256> first_sub{};
};
extern const HeadTables kHeadTables;
}  // namespace internal

// The type a head byte announces. Heads without a size rule read as None.
inline ValueType TypeOfHead(std::uint8_t head) { return internal::kHeadTables.type[head]; }

// The total byte size a head fixes on its own, 0 when the size is read
// from the value's length field (or the head has no size rule).
inline std::uint8_t FixedTypeLength(std::uint8_t head) { return internal::kHeadTables.fixed[head]; }

// Width of the length field of an array or object head (0x02-0x12), 0 for
// any other head.
inline std::uint8_t WidthOfHead(std::uint8_t head) { return internal::kHeadTables.width[head]; }

// The smallest offset at which the first member of an array or object may
// stand (heads 0x02-0x12), 0 for any other head.
inline std::uint8_t FirstSubOffsetOfHead(std::uint8_t head) { return internal::kHeadTables.first_sub[head]; }

}  // namespace vivodareze::trenbin
