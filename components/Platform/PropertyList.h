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

// A short English description of `error`, for log and error messages.
std::string_view describe(PropertyListError error) noexcept;

// A top-level dictionary read from a property list. Lookups are exact and
// case-sensitive and look at the top level only.
//
// The reader is safe on hostile input: the size is capped; before libplist
// sees them, binary lists are checked for structure, nesting depth, reference
// cycles and how far shared references would expand, and XML for nesting
// depth and size of tree; strings with an embedded NUL or an unpaired UTF-16
// surrogate make the list unreadable rather than silently changed; a UTF-8
// byte-order mark is accepted. XML in UTF-16 and XML with an internal DTD subset are unreadable.
// Of duplicate keys the last one wins, in both formats. Immutable and
// thread-safe once made; movable, not copyable; a moved-from dictionary finds
// nothing.
class PropertyListDictionary {
 public:
  // Files larger than this are refused unread.
  static constexpr std::size_t maxBytes = std::size_t{4} * 1024 * 1024;
  // Containers nested deeper than this make a list unreadable.
  static constexpr std::size_t maxDepth = 256;
  // A list whose tree has more nodes (values and dictionary keys) than this
  // is unreadable; in a binary list every shared reference counts once per
  // use, as libplist copies it out. Bounds the memory a parse can take.
  static constexpr std::size_t maxNodes = std::size_t{256} * 1024;

  using Result = std::variant<PropertyListDictionary, PropertyListError>;

  // Reads the file at `path` (symbolic links followed, regular files only):
  // `missing` when it cannot be opened or read, `tooLarge` above maxBytes
  // (checked before reading), otherwise as fromBytes. Never throws for bad
  // input; thread-safe.
  static Result fromFile(const std::string& path);
  // Reads a binary property list (bytes starting "bplist"; only version
  // "bplist00" is read) or else an XML one, optionally after a UTF-8
  // byte-order mark: `tooLarge` above maxBytes, `unreadable` when
  // it is incomplete, malformed or refused by the checks above,
  // `notDictionary` when its top level is something else. Thread-safe.
  static Result fromBytes(std::span<const unsigned char> bytes);

  PropertyListDictionary(PropertyListDictionary&&) noexcept;
  PropertyListDictionary& operator=(PropertyListDictionary&&) noexcept;
  ~PropertyListDictionary();

  // What a key holds, as far as a string reader cares.
  struct Absent {};
  struct NotAString {};
  using StringLookup = std::variant<std::string, Absent, NotAString>;

  // The string stored under `key` at the top level; Absent when there is no
  // such key, NotAString when its value has another type.
  StringLookup string(std::string_view key) const;

 private:
  struct Rep;
  explicit PropertyListDictionary(std::unique_ptr<Rep> rep) noexcept;
  std::unique_ptr<Rep> rep_;
};

}  // namespace KelmCrypt::Platform

#endif  // KELMCRYPT_PLATFORM_PROPERTY_LIST_H
