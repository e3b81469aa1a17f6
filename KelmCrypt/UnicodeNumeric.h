// The Unicode numeric property, from a table generated out of the Unicode
// character database (scripts/generate-unicode-numeric.py).
#ifndef KELMCRYPT_UNICODE_NUMERIC_H
#define KELMCRYPT_UNICODE_NUMERIC_H

namespace KelmCrypt::detail {

// Whether `codePoint` has Numeric_Type Decimal, Digit or Numeric: the ASCII
// digits, digits of other scripts, fractions, numeric ideographs and the
// like. False for anything above U+10FFFF. Thread-safe; no allocation.
bool hasNumericType(char32_t codePoint) noexcept;

// The Unicode version the table was generated from, such as "14.0.0".
const char* unicodeNumericVersion() noexcept;

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_UNICODE_NUMERIC_H
