// Reading property lists (XML and binary) safely, on libplist.
#ifndef KELMCRYPT_PLATFORM_PROPERTY_LIST_H
#define KELMCRYPT_PLATFORM_PROPERTY_LIST_H

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace KelmCrypt::Platform {

// Why a property list could not be read as a dictionary.
enum class PropertyListError {
  missing,        // no file, or it cannot be opened or read
  tooLarge,       // larger than the cap
  unreadable,     // not a complete, well-formed property list
  notDictionary,  // a property list whose top level is not a dictionary
};

std::string_view describe(PropertyListError error) noexcept;

// A top-level dictionary read from a property list. Lookups are exact and
// case-sensitive and look at the top level only.
//
// The reader is safe on hostile input: the size is capped, binary lists are
// checked for structure, nesting depth and reference cycles before libplist
// sees them, strings with an embedded NUL or an unpaired UTF-16 surrogate make
// the list unreadable rather than silently changed, and a UTF-8 byte-order
// mark is accepted. Of duplicate keys the last one wins. Immutable; not
// copyable.
class PropertyListDictionary {
 public:
  // Files larger than this are refused unread.
  static constexpr std::size_t maxBytes = 4 * 1024 * 1024;
  // Containers nested deeper than this make a list unreadable.
  static constexpr std::size_t maxDepth = 256;

  using Result = std::variant<PropertyListDictionary, PropertyListError>;

  static Result fromFile(const std::string& path);
  static Result fromBytes(std::span<const unsigned char> bytes);

  PropertyListDictionary(PropertyListDictionary&&) noexcept;
  PropertyListDictionary& operator=(PropertyListDictionary&&) noexcept;
  ~PropertyListDictionary();

  // What a key holds, as far as a string reader cares.
  struct Absent {};
  struct NotAString {};
  using StringLookup = std::variant<std::string, Absent, NotAString>;

  StringLookup string(std::string_view key) const;

 private:
  struct Rep;
  explicit PropertyListDictionary(std::unique_ptr<Rep> rep) noexcept;
  std::unique_ptr<Rep> rep_;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_PROPERTY_LIST_H
