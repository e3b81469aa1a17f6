// The checks a property list passes before libplist may parse it. Internal to
// the Platform component.
#ifndef KELMCRYPT_PLATFORM_PROPERTY_LIST_CHECK_H
#define KELMCRYPT_PLATFORM_PROPERTY_LIST_CHECK_H

#include <cstddef>
#include <span>

namespace KelmCrypt::Platform::detail {

struct PropertyListLimits {
  std::size_t maxDepth;  // containers nested deeper than this are refused
  std::size_t maxNodes;  // a tree with more nodes than this, once references are expanded, is refused
};

// What a check measured of a list it accepted: the containers on the longest
// path from the top (empty ones included), and the nodes of the tree (keys
// included, references expanded). libplist's tree of an accepted list is
// never deeper and never has more nodes; the fuzz target holds it to that.
struct PropertyListShape {
  std::size_t depth = 0;
  std::size_t nodes = 0;
};

// True when `bytes`, a "bplist00" binary property list, is whole and
// consistent: trailer, offset table, every object and every reference lie
// inside the file; dictionary keys are strings; strings hold no NUL, no
// unpaired UTF-16 surrogate and, in the one-byte form, ASCII only; only the
// object types libplist reads are present; there is no reference cycle; and
// the expanded tree stays within `limits`. Iterative; its memory is bounded
// by the limits, not by what the file claims. When it returns true and
// `shape` is not null, *shape is what it measured.
bool binaryPropertyListIsSafe(std::span<const unsigned char> bytes, PropertyListLimits limits,
                              PropertyListShape* shape = nullptr);

// True when `bytes`, an XML property list without a byte-order mark, is valid
// UTF-8 without NUL; has markup that ends in the same place for libplist 2.2
// and for any other reading of quotes (no single quote, no "<" and only pairs
// of double quotes inside tags, the DOCTYPE and processing instructions; no
// "<?>"; no declaration but the DOCTYPE); nests its <dict> and <array>
// elements no deeper than limits.maxDepth; has no more than limits.maxNodes
// elements besides <plist>; has no internal DTD subset (so no entity of its
// own can expand); and has no character reference to NUL, a surrogate or a
// code point above U+10FFFF. Everything else about the XML is left to
// libplist. Iterative; allocates nothing. When it returns true and `shape` is
// not null, *shape is what it measured (elements counted as nodes).
bool xmlPropertyListIsSafe(std::span<const unsigned char> bytes, PropertyListLimits limits,
                           PropertyListShape* shape = nullptr);

}  // namespace KelmCrypt::Platform::detail

#endif  // KELMCRYPT_PLATFORM_PROPERTY_LIST_CHECK_H
