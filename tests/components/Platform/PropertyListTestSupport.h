// Helpers shared by the property-list tests.
#ifndef KELMCRYPT_TESTS_PLATFORM_PROPERTY_LIST_TEST_SUPPORT_H
#define KELMCRYPT_TESTS_PLATFORM_PROPERTY_LIST_TEST_SUPPORT_H

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "Platform/PropertyList.h"

namespace KelmCrypt::Testing {

inline std::span<const unsigned char> asBytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string errorName(Platform::PropertyListError error) {
  switch (error) {
    case Platform::PropertyListError::missing:
      return "missing";
    case Platform::PropertyListError::tooLarge:
      return "tooLarge";
    case Platform::PropertyListError::unreadable:
      return "unreadable";
    case Platform::PropertyListError::notDictionary:
      return "notDictionary";
  }
  return "?";
}

// What reading a list and looking up `key` gives, as text, so that a failing
// comparison shows what was read: "unreadable" (or another error's name),
// "absent", "not a string" or "string:" followed by the value.
inline std::string outcome(const Platform::PropertyListDictionary::Result& result, std::string_view key) {
  using Platform::PropertyListDictionary;
  if (const auto* error = std::get_if<Platform::PropertyListError>(&result)) return errorName(*error);
  const auto found = std::get<PropertyListDictionary>(result).string(key);
  if (const auto* text = std::get_if<std::string>(&found)) return "string:" + *text;
  if (std::holds_alternative<PropertyListDictionary::Absent>(found)) return "absent";
  return "not a string";
}

inline std::string outcome(std::string_view bytes, std::string_view key) {
  return outcome(Platform::PropertyListDictionary::fromBytes(asBytes(bytes)), key);
}

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_PLATFORM_PROPERTY_LIST_TEST_SUPPORT_H
