// A minimal DER writer for the few structures this package builds itself
// (PKCS #8 key info and the keystore's protected keys).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/runtime/error.h"

namespace vivodareze::certificates::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kObjectIdentifier = 0x06;
inline constexpr uint8_t kSequence = 0x30;

// One tag-length-value element.
std::string TLV(uint8_t tag, std::string_view content);
// A SEQUENCE of already encoded elements.
std::string Sequence(std::initializer_list<std::string_view> elements);
std::string Integer(int64_t value);
std::string OctetString(std::string_view bytes);
std::string Null();
// An OBJECT IDENTIFIER from its dotted text ("1.2.840.10045.2.1").
Result<std::string> ObjectIdentifier(std::string_view dotted);

}  // namespace vivodareze::certificates::der
