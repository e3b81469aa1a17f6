// A second reader of UTF-8, written apart from the project's decoder
// (common/Utf8.h): glibc's converter, asked through iconv to turn UTF-8 into
// UTF-32LE. The decoder's tests and the fuzz targets check against it, so a
// fault in the decoder shows as a disagreement instead of being copied into
// the check. glibc refuses what RFC 3629 refuses (overlong forms, encoded
// surrogates, anything above U+10FFFF, cut-short sequences, stray
// continuation bytes) and reads the noncharacters and U+FEFF as scalars,
// which tests/common/Utf8Test.cpp shows case by case.
//
// Header-only, so that the fuzz targets, which link no test support, can use
// it. Not thread-safe: one conversion descriptor per process, as the tests
// and the fuzz targets are single-threaded.
#ifndef KELMCRYPT_TESTS_SUPPORT_REFERENCE_UTF8_H
#define KELMCRYPT_TESTS_SUPPORT_REFERENCE_UTF8_H

#include <iconv.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace KelmCrypt::Testing::ReferenceUtf8 {

// One sequence as glibc reads it: the scalar and how many bytes it took.
struct Sequence {
  char32_t scalar;
  std::size_t length;
};

inline iconv_t converter() {
  static const iconv_t descriptor = [] {
    const iconv_t opened = ::iconv_open("UTF-32LE", "UTF-8");
    if (opened == reinterpret_cast<iconv_t>(-1)) {
      std::perror("iconv_open(\"UTF-32LE\", \"UTF-8\")");
      std::abort();
    }
    return opened;
  }();
  return descriptor;
}

// The sequence at text[at], or nothing when glibc converts no character
// from there (an invalid or incomplete sequence, or `at` at the end).
inline std::optional<Sequence> decode(std::string_view text, std::size_t at = 0) {
  if (at >= text.size()) return std::nullopt;
  const iconv_t cd = converter();
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // Room for exactly one character out, and never more than one sequence's
  // worth of input in: iconv stops after the first character.
  std::string in(text.substr(at, 4));
  char* inPointer = in.data();
  std::size_t inLeft = in.size();
  std::array<unsigned char, 4> out{};
  char* outPointer = reinterpret_cast<char*>(out.data());
  std::size_t outLeft = out.size();
  ::iconv(cd, &inPointer, &inLeft, &outPointer, &outLeft);
  if (outLeft != 0) return std::nullopt;
  const char32_t scalar = char32_t{out[0]} | char32_t{out[1]} << 8 | char32_t{out[2]} << 16 | char32_t{out[3]} << 24;
  return Sequence{scalar, in.size() - inLeft};
}

// Whether glibc converts all of `text`.
inline bool isWellFormed(std::string_view text) {
  const iconv_t cd = converter();
  ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string in(text);
  std::string out(4 * text.size() + 4, '\0');
  char* inPointer = in.data();
  std::size_t inLeft = in.size();
  char* outPointer = out.data();
  std::size_t outLeft = out.size();
  return ::iconv(cd, &inPointer, &inLeft, &outPointer, &outLeft) != static_cast<std::size_t>(-1) && inLeft == 0;
}

}  // namespace KelmCrypt::Testing::ReferenceUtf8

#endif  // KELMCRYPT_TESTS_SUPPORT_REFERENCE_UTF8_H
