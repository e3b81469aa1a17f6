// Fuzz target for the property-list reader, both formats.
//
// Properties:
// - PropertyListDictionary::fromBytes never crashes, hangs or trips a
//   sanitizer, whatever the bytes (and every string it returns is read);
// - the pre-parse checks are sound: whenever one accepts a list, the tree
//   libplist then builds from it is no deeper and has no more nodes than the
//   check measured (PropertyListShape), and holds only strings and keys of
//   well-formed UTF-8 without NUL. Holding the tree to what was measured,
//   not to the limits, makes a single container hidden from a check a
//   finding: a fuzzer finds that in a few dozen bytes, where exceeding the
//   depth limit would take kilobytes.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FuzzCheck.h"
#include "Platform/PropertyList.h"
#include "Platform/PropertyListCheck.h"
#include "support/ReferenceUtf8.h"

namespace {

using KelmCrypt::Fuzz::require;
using KelmCrypt::Platform::PropertyListDictionary;
namespace detail = KelmCrypt::Platform::detail;

constexpr detail::PropertyListLimits limits{PropertyListDictionary::maxDepth, PropertyListDictionary::maxNodes};

// Well-formed UTF-8 as glibc reads it, a reference apart from the library's
// decoder (common/Utf8.h) that the pre-scan uses, and no NUL.
bool isUtf8WithoutNul(std::string_view text) {
  return text.find('\0') == std::string_view::npos && KelmCrypt::Testing::ReferenceUtf8::isWellFormed(text);
}

struct PlistFree {
  void operator()(void* node) const { plist_free(node); }
};

bool stringIsFaithful(plist_t node) {
  std::uint64_t length = 0;
  const char* characters = plist_get_string_ptr(node, &length);
  return characters == nullptr || isUtf8WithoutNul(std::string_view(characters, static_cast<std::size_t>(length)));
}

// Walks libplist's tree with an explicit stack, stopping as soon as it is
// deeper or larger than `shape` (which is the finding), so the walk is
// bounded too.
void requireWithin(plist_t root, detail::PropertyListShape shape) {
  struct Frame {
    plist_t node;
    std::size_t depth;  // containers from the root down to this node, itself included
  };
  std::vector<Frame> pending{{root, 1}};
  std::size_t nodes = 0;
  while (!pending.empty()) {
    const Frame frame = pending.back();
    pending.pop_back();
    require(++nodes <= shape.nodes, "libplist builds no more nodes than the check counted");
    switch (plist_get_node_type(frame.node)) {
      case PLIST_STRING:
        require(stringIsFaithful(frame.node), "an accepted list holds only UTF-8 strings without NUL");
        break;
      case PLIST_ARRAY: {
        require(frame.depth <= shape.depth, "libplist nests no deeper than the check measured");
        const std::uint32_t size = plist_array_get_size(frame.node);
        for (std::uint32_t i = 0; i < size; ++i) pending.push_back({plist_array_get_item(frame.node, i), frame.depth + 1});
        break;
      }
      case PLIST_DICT: {
        require(frame.depth <= shape.depth, "libplist nests no deeper than the check measured");
        plist_dict_iter rawIterator = nullptr;
        plist_dict_new_iter(frame.node, &rawIterator);
        const std::unique_ptr<void, decltype(&std::free)> iterator(rawIterator, &std::free);
        for (;;) {
          char* rawKey = nullptr;
          plist_t value = nullptr;
          plist_dict_next_item(frame.node, iterator.get(), &rawKey, &value);
          const std::unique_ptr<char, decltype(&std::free)> key(rawKey, &std::free);
          if (!key || value == nullptr) break;
          require(++nodes <= shape.nodes, "libplist builds no more nodes than the check counted");
          require(isUtf8WithoutNul(key.get()), "an accepted list has only UTF-8 keys");
          pending.push_back({value, frame.depth + 1});
        }
        break;
      }
      default:
        break;
    }
  }
}

void checkSoundness(std::span<const unsigned char> bytes) {
  plist_t parsed = nullptr;
  detail::PropertyListShape shape;
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
    if (!detail::binaryPropertyListIsSafe(bytes, limits, &shape)) return;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  } else {
    if (bytes.size() >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) bytes = bytes.subspan(3);
    if (!detail::xmlPropertyListIsSafe(bytes, limits, &shape)) return;
    const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    plist_from_xml(text.c_str(), static_cast<std::uint32_t>(text.size()), &parsed);
  }
  const std::unique_ptr<void, PlistFree> root(parsed);
  if (root) requireWithin(root.get(), shape);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  if (size > PropertyListDictionary::maxBytes) return 0;

  const auto result = PropertyListDictionary::fromBytes(bytes);
  if (const auto* dictionary = std::get_if<PropertyListDictionary>(&result)) {
    for (const char* key : {"WorkingDirectory", "INSTALLTIME"}) {
      const auto found = dictionary->string(key);
      if (const auto* text = std::get_if<std::string>(&found)) {
        require(isUtf8WithoutNul(*text), "a returned string is UTF-8 without NUL");
      }
    }
  }
  checkSoundness(bytes);
  return 0;
}
