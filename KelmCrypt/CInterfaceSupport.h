// Helpers of the C interface glue.
#ifndef KELMCRYPT_C_INTERFACE_SUPPORT_H
#define KELMCRYPT_C_INTERFACE_SUPPORT_H

#include <cstddef>
#include <string>
#include <string_view>

#include "kelmcrypt/kelmcrypt.h"

namespace KelmCrypt::CInterface {

// A new C string for the caller (freed with KelmString_free); NULL when
// memory runs out.
char* newString(std::string_view text);
// KelmString_free and KelmString_length: a string newString made is wiped
// (its header included) and freed, or measured; NULL is ignored (length 0);
// any other pointer is ignored (length 0) after one error entry in the
// diagnostic log. Reads at most the 16 bytes before `string`, and only
// when they lie on its own memory page.
void freeString(char* string) noexcept;
std::size_t stringLength(const char* string) noexcept;
// The same, wiping the C++ string afterwards (results may be keys or plain
// text).
char* takeString(std::string&& text);

// A C string argument; NULL reads as the empty string.
std::string_view argument(const char* string) noexcept;

// Stores a new error through `error` when it is not NULL.
void setError(KelmError** error, KelmErrorCode code, std::string_view description) noexcept;

// Turns the exception being handled into an error through `error`. Call
// only from inside a catch block.
void saveCurrentException(KelmError** error) noexcept;

// Runs `body` and returns its result; any exception becomes `failure` and,
// when `error` is given, an error object. The one place where exceptions
// stop on their way to C.
template <class Result, class Body>
Result guard(Result failure, Body&& body, KelmError** error = nullptr) noexcept {
  if (error != nullptr) *error = nullptr;
  try {
    return body();
  } catch (...) {
    saveCurrentException(error);
    return failure;
  }
}

}  // namespace KelmCrypt::CInterface

#endif  // KELMCRYPT_C_INTERFACE_SUPPORT_H
