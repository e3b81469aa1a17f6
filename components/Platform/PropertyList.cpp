// The one place the library hands bytes to libplist. libplist 2.2 is not
// safe on hostile input by itself (see PropertyListCheck.h for what it
// trusts), and its parse functions return nothing: a failed parse is seen only
// as a null root, and some failures leave the out-pointer untouched.
#include "Platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "Platform/Files.h"
#include "Platform/PropertyListCheck.h"

namespace KelmCrypt::Platform {

namespace {

constexpr detail::PropertyListLimits limits{PropertyListDictionary::maxDepth, PropertyListDictionary::maxNodes};

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};
struct CFree {
  // libplist hands out malloc-ed strings.
  void operator()(void* memory) const { std::free(memory); }  // NOLINT(cppcoreguidelines-no-malloc)
};

bool startsWith(std::span<const unsigned char> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::string_view describe(PropertyListError error) noexcept {
  switch (error) {
    case PropertyListError::missing:
      return "property list missing or not readable";
    case PropertyListError::tooLarge:
      return "property list larger than the size limit";
    case PropertyListError::unreadable:
      return "not a complete, well-formed property list";
    case PropertyListError::notDictionary:
      return "property list whose top level is not a dictionary";
  }
  return "unknown property-list error";
}

// The top level's entries, copied out of libplist's tree so that lookups need
// no lock and the tree can go at once. A value that is not a string is kept
// as nullopt.
struct PropertyListDictionary::Rep {
  std::map<std::string, std::optional<std::string>, std::less<>> entries;
};

PropertyListDictionary::PropertyListDictionary(std::unique_ptr<Rep> rep) noexcept : rep_(std::move(rep)) {}
PropertyListDictionary::PropertyListDictionary(PropertyListDictionary&&) noexcept = default;
PropertyListDictionary& PropertyListDictionary::operator=(PropertyListDictionary&&) noexcept = default;
PropertyListDictionary::~PropertyListDictionary() = default;

PropertyListDictionary::Result PropertyListDictionary::fromFile(const std::string& path) {
  bool tooLarge = false;
  const auto bytes = readWholeFile(path, maxBytes, &tooLarge);
  if (!bytes) return tooLarge ? PropertyListError::tooLarge : PropertyListError::missing;
  return fromBytes(*bytes);
}

PropertyListDictionary::Result PropertyListDictionary::fromBytes(std::span<const unsigned char> bytes) {
  if (bytes.size() > maxBytes) return PropertyListError::tooLarge;

  plist_t parsed = nullptr;  // never a live handle: libplist may free or keep it
  if (startsWith(bytes, "bplist")) {
    if (!detail::binaryPropertyListIsSafe(bytes, limits)) return PropertyListError::unreadable;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  } else {
    if (startsWith(bytes, "\xEF\xBB\xBF")) bytes = bytes.subspan(3);
    // UTF-16 XML fails the UTF-8 check here, by choice: no writer of these
    // files produces it.
    if (!detail::xmlPropertyListIsSafe(bytes, limits)) return PropertyListError::unreadable;
    // A terminated copy, so that a reader scanning for a delimiter stops at
    // the NUL even if it overlooks the length.
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    plist_from_xml(text.c_str(), static_cast<std::uint32_t>(text.size()), &parsed);
  }
  const std::unique_ptr<void, PlistFree> root(parsed);
  if (!root) return PropertyListError::unreadable;
  if (plist_get_node_type(root.get()) != PLIST_DICT) return PropertyListError::notDictionary;

  auto rep = std::make_unique<Rep>();
  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(root.get(), &rawIterator);
  const std::unique_ptr<void, CFree> iterator(rawIterator);
  if (!iterator) return PropertyListError::unreadable;
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), iterator.get(), &rawKey, &value);
    const std::unique_ptr<char, CFree> key(rawKey);
    if (!key || value == nullptr) break;
    std::optional<std::string> text;
    if (plist_get_node_type(value) == PLIST_STRING) {
      std::uint64_t length = 0;
      const char* characters = plist_get_string_ptr(value, &length);
      text = characters == nullptr ? std::string() : std::string(characters, static_cast<std::size_t>(length));
    }
    // libplist keeps both entries of a duplicated key in a binary list (and
    // its own lookup finds the first) but replaces in XML; taking the last
    // here makes both formats agree.
    rep->entries.insert_or_assign(std::string(key.get()), std::move(text));
  }
  return PropertyListDictionary(std::move(rep));
}

PropertyListDictionary::StringLookup PropertyListDictionary::string(std::string_view key) const {
  if (!rep_) return Absent{};
  const auto found = rep_->entries.find(key);
  if (found == rep_->entries.end()) return Absent{};
  if (!found->second) return NotAString{};
  return *found->second;
}

}  // namespace KelmCrypt::Platform
