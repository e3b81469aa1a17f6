// Helpers of the C interface glue.
#ifndef KELMCRYPT_C_INTERFACE_SUPPORT_H
#define KELMCRYPT_C_INTERFACE_SUPPORT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "KelmCrypt/FailureRecord.h"
#include "kelmcrypt/Failure.h"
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

// The C code of a failure code: the same value (kelmcrypt/error_code.h).
constexpr KelmErrorCode cCodeOf(FailureCode code) noexcept { return static_cast<KelmErrorCode>(code); }

// Stores a new error through `error` when it is not NULL.
void setError(KelmError** error, FailureCode code, std::string_view description) noexcept;

// Whether guard() also makes what it stops this thread's last failure
// (KelmError_copyLast): for the functions whose NULL result leaves its
// reason there (kelmcrypt.h, "Errors").
enum class Report { errorOnly, alsoLastFailure };

// Runs `body` and returns its result; any exception becomes `failure` and,
// when `error` is given, an error object, with the code and description of
// the library's one classifier (detail::failureOfCurrentException). The one
// place where exceptions stop on their way to C.
template <class Result, class Body>
Result guard(Result failure, Body&& body, KelmError** error = nullptr, Report report = Report::errorOnly) noexcept {
  if (error != nullptr) *error = nullptr;
  try {
    return body();
  } catch (...) {
    Failure caught = detail::failureOfCurrentException();
    setError(error, caught.code, caught.description);
    if (report == Report::alsoLastFailure) detail::setLastFailure(caught.code, std::move(caught.description));
    return failure;
  }
}

}  // namespace KelmCrypt::CInterface

#endif  // KELMCRYPT_C_INTERFACE_SUPPORT_H
