// The one UTF-8 decoder of the project: the library's components and façade
// and the kelmcrypt tool all read UTF-8 through it.
//
// Why a header of its own, outside include/kelmcrypt/ and components/: the
// tool is a client of the library's public API only (scripts/run-tests.sh
// checks that it includes nothing of KelmCrypt/ or components/), and
// decoding UTF-8 is no part of that API. What both need is a pure function
// of a byte string, with no state and nothing to link, so it is header-only
// and constexpr: each user compiles its own copy, libKelmCrypt.so exports
// nothing new (inline functions are hidden there like everything else), and
// the tool reaches no inside of the library through it. Target
// kelmcrypt_utf8; tests in tests/common/Utf8Test.cpp.
//
// Callers differ in what they do with bytes that are not UTF-8 (refuse the
// whole text, escape or replace one byte at a time, skip one byte); that
// choice stays with each caller. This file only says where a well-formed
// sequence starts and what it holds.
#ifndef KELMCRYPT_COMMON_UTF8_H
#define KELMCRYPT_COMMON_UTF8_H

#include <cstddef>
#include <optional>
#include <string_view>

namespace KelmCrypt::Utf8 {

// One well-formed UTF-8 sequence: the scalar value it encodes and its length
// in bytes (1 to 4).
struct Sequence {
  char32_t scalar;
  std::size_t length;

  friend constexpr bool operator==(const Sequence&, const Sequence&) = default;
};

// The well-formed sequence that starts at text[at] (RFC 3629, section 4:
// the shortest form only, no encoded surrogate U+D800..U+DFFF, nothing above
// U+10FFFF), or nothing when the byte there starts none: a continuation
// byte, C0, C1 or F5..FF, a sequence cut short by a byte that is not a
// continuation byte or by the end of `text`, and `at` at or past the end.
// Noncharacters such as U+FFFE are scalar values and decode. Never reads
// past the end of `text`; thread-safe, no allocation.
constexpr std::optional<Sequence> decode(std::string_view text, std::size_t at = 0) noexcept {
  if (at >= text.size()) return std::nullopt;
  const std::string_view rest = text.substr(at);
  const auto byte = [rest](std::size_t index) { return static_cast<unsigned char>(rest[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Sequence{lead, 1};

  // The range of the second byte is what rules out the overlong forms, the
  // surrogates and the values above U+10FFFF (RFC 3629's UTF8-2 to UTF8-4);
  // every later byte is any continuation byte.
  std::size_t length = 0;
  char32_t scalar = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    scalar = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    scalar = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;   // below: an overlong form of U+0000..U+07FF
    if (lead == 0xED) high = 0x9F;  // above: a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    scalar = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;   // below: an overlong form of U+0000..U+FFFF
    if (lead == 0xF4) high = 0x8F;  // above: U+110000 and up
  } else {
    return std::nullopt;  // a continuation byte, C0 and C1 (overlong), F5..FF
  }
  if (rest.size() < length) return std::nullopt;
  if (byte(1) < low || byte(1) > high) return std::nullopt;
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0U) != 0x80U) return std::nullopt;
    scalar = (scalar << 6) | (byte(index) & 0x3FU);
  }
  return Sequence{scalar, length};
}

// Whether all of `text` is well-formed UTF-8 (the empty text is).
constexpr bool isWellFormed(std::string_view text) noexcept {
  for (std::size_t at = 0; at < text.size();) {
    const std::optional<Sequence> sequence = decode(text, at);
    if (!sequence) return false;
    at += sequence->length;
  }
  return true;
}

}  // namespace KelmCrypt::Utf8

#endif  // KELMCRYPT_COMMON_UTF8_H
