// The text the library logs for a caught error.
#ifndef KELMCRYPT_ERROR_DESCRIPTION_H
#define KELMCRYPT_ERROR_DESCRIPTION_H

#include <exception>
#include <string>

namespace KelmCrypt::detail {

// The description of the exception being handled: what() of a standard
// exception, "unknown error" otherwise. Call only inside a catch block.
inline std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_ERROR_DESCRIPTION_H
