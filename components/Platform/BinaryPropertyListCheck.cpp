// The structural check of binary property lists. libplist 2.2 trusts the
// file: it recurses once per nesting level (a deep file overflows the stack),
// copies a shared object once per reference (a small file can expand
// exponentially) and cuts strings at NUL. Everything it would trust is proved
// here first, without recursion and in time linear in the file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "Platform/PropertyListCheck.h"

namespace KelmCrypt::Platform::detail {

namespace {

constexpr std::size_t headerSize = 8;   // "bplist00"
constexpr std::size_t trailerSize = 32;

// The high nibble of an object's marker byte.
enum Kind : unsigned char {
  kindSimple = 0x0,  // false 0x08, true 0x09; null and fill are not read by libplist
  kindInteger = 0x1,
  kindReal = 0x2,
  kindDate = 0x3,
  kindData = 0x4,
  kindAscii = 0x5,
  kindUtf16 = 0x6,
  kindUid = 0x8,
  kindArray = 0xA,
  kindDictionary = 0xD,
};

bool isContainer(unsigned char kind) { return kind == kindArray || kind == kindDictionary; }
bool isString(unsigned char kind) { return kind == kindAscii || kind == kindUtf16; }

std::uint64_t bigEndian(const unsigned char* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | at[i];
  return value;
}

// Where an object's content lies. For a container the content is its
// references: an array's elements, or a dictionary's keys then its values.
struct Object {
  unsigned char kind = 0;
  std::size_t content = 0;      // offset of the first content byte
  std::size_t contentSize = 0;  // bytes
  std::size_t references = 0;
};

struct Layout {
  std::span<const unsigned char> bytes;
  std::size_t offsetSize = 0;
  std::size_t referenceSize = 0;
  std::size_t count = 0;
  std::size_t table = 0;  // objects lie in [headerSize, table)

  // The object the offset table names at `index` (< count), or nothing when
  // it does not lie wholly inside the object area or is of a kind we refuse.
  std::optional<Object> object(std::size_t index) const {
    const std::uint64_t at = bigEndian(bytes.data() + table + index * offsetSize, offsetSize);
    if (at < headerSize || at >= table) return std::nullopt;
    std::size_t cursor = static_cast<std::size_t>(at);
    const unsigned char marker = bytes[cursor++];
    const auto kind = static_cast<unsigned char>(marker >> 4);
    const unsigned low = marker & 0x0Fu;

    // A length of 15 or more follows the marker as an integer object.
    std::uint64_t length = low;
    if (low == 0x0F && (kind == kindData || kind == kindAscii || kind == kindUtf16 || isContainer(kind))) {
      if (cursor >= table) return std::nullopt;
      const unsigned char lengthMarker = bytes[cursor++];
      if ((lengthMarker >> 4) != kindInteger || (lengthMarker & 0x0Fu) > 3) return std::nullopt;
      const std::size_t width = std::size_t{1} << (lengthMarker & 0x0Fu);
      if (table - cursor < width) return std::nullopt;
      length = bigEndian(bytes.data() + cursor, width);
      cursor += width;
    }

    std::uint64_t units = 0;     // how many units of content
    std::uint64_t unitSize = 1;  // bytes per unit
    switch (kind) {
      case kindSimple:
        if (marker != 0x08 && marker != 0x09) return std::nullopt;
        break;
      case kindInteger:
        if (low > 4) return std::nullopt;
        units = std::uint64_t{1} << low;
        break;
      case kindReal:
        if (low != 2 && low != 3) return std::nullopt;
        units = std::uint64_t{1} << low;
        break;
      case kindDate:
        if (marker != 0x33) return std::nullopt;
        units = 8;
        break;
      case kindUid:
        if (low > 7) return std::nullopt;
        units = low + 1u;
        break;
      case kindData:
      case kindAscii:
        units = length;
        break;
      case kindUtf16:
        units = length;
        unitSize = 2;
        break;
      case kindArray:
        units = length;
        unitSize = referenceSize;
        break;
      case kindDictionary:
        units = length;
        unitSize = 2 * referenceSize;
        break;
      default:
        return std::nullopt;
    }
    // Division, not multiplication: a hostile length must not wrap around.
    if (units > (table - cursor) / unitSize) return std::nullopt;
    Object result;
    result.kind = kind;
    result.content = cursor;
    result.contentSize = static_cast<std::size_t>(units * unitSize);
    result.references = kind == kindArray ? static_cast<std::size_t>(units)
                        : kind == kindDictionary ? static_cast<std::size_t>(2 * units)
                                                 : 0;
    return result;
  }

  std::uint64_t reference(const Object& container, std::size_t which) const {
    return bigEndian(bytes.data() + container.content + which * referenceSize, referenceSize);
  }

  // libplist would return a string cut at a NUL, or with an unpaired
  // surrogate dropped, or with raw bytes that are not UTF-8: all refused.
  bool stringIsFaithful(const Object& string) const {
    const unsigned char* at = bytes.data() + string.content;
    if (string.kind == kindAscii) {
      return std::all_of(at, at + string.contentSize, [](unsigned char c) { return c != 0 && c < 0x80; });
    }
    if (string.kind != kindUtf16) return true;
    const std::size_t units = string.contentSize / 2;
    for (std::size_t i = 0; i < units; ++i) {
      const auto unit = static_cast<std::uint16_t>(bigEndian(at + 2 * i, 2));
      if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 1 == units) return false;
        const auto next = static_cast<std::uint16_t>(bigEndian(at + 2 * (i + 1), 2));
        if (next < 0xDC00 || next > 0xDFFF) return false;
        ++i;
      }
    }
    return true;
  }
};

// What the walk knows about each object.
enum class Visit : unsigned char { unseen, open, done };
struct Node {
  unsigned char kind = 0;
  Visit visit = Visit::unseen;
  std::uint32_t height = 0;  // containers on the longest path down, itself included
  std::uint32_t nodes = 0;   // nodes of the expanded tree below and including it
};

}  // namespace

bool binaryPropertyListIsSafe(std::span<const unsigned char> bytes, PropertyListLimits limits,
                              PropertyListShape* shape) {
  if (bytes.size() < headerSize + trailerSize || std::memcmp(bytes.data(), "bplist00", headerSize) != 0) {
    return false;
  }
  // Node counts live in 32 bits; limits larger than that would be no limit.
  const std::uint64_t maxNodes = std::min<std::uint64_t>(limits.maxNodes, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t maxDepth = std::min<std::uint64_t>(limits.maxDepth, std::numeric_limits<std::uint32_t>::max());

  const unsigned char* trailer = bytes.data() + bytes.size() - trailerSize;
  Layout layout;
  layout.bytes = bytes;
  layout.offsetSize = trailer[6];
  layout.referenceSize = trailer[7];
  const std::uint64_t count = bigEndian(trailer + 8, 8);
  const std::uint64_t top = bigEndian(trailer + 16, 8);
  const std::uint64_t table = bigEndian(trailer + 24, 8);
  const std::size_t tableEnd = bytes.size() - trailerSize;
  if (layout.offsetSize < 1 || layout.offsetSize > 8 || layout.referenceSize < 1 || layout.referenceSize > 8) {
    return false;
  }
  // Every object is a node of the expanded tree (or unreachable, which no
  // writer produces), so the node cap also bounds the memory used below.
  if (count == 0 || count > maxNodes || top >= count) return false;
  if (table < headerSize || table > tableEnd || count > (tableEnd - table) / layout.offsetSize) return false;
  layout.count = static_cast<std::size_t>(count);
  layout.table = static_cast<std::size_t>(table);

  // Every object, reachable or not, must be well-formed and refer only to
  // objects that exist.
  std::vector<Node> nodes(layout.count);
  for (std::size_t index = 0; index < layout.count; ++index) {
    const std::optional<Object> object = layout.object(index);
    if (!object || !layout.stringIsFaithful(*object)) return false;
    for (std::size_t which = 0; which < object->references; ++which) {
      if (layout.reference(*object, which) >= count) return false;
    }
    nodes[index].kind = object->kind;
  }

  // Depth-first from the top object, with an explicit stack whose height is
  // the nesting depth. Meeting an open object again is a cycle; a done one
  // has its height and expanded size remembered, so a shared subtree is
  // walked once however often it is referenced.
  struct Frame {
    std::size_t index;
    Object object;
    std::size_t next = 0;     // the next reference to follow
    std::uint64_t nodes = 1;  // itself plus the children done so far
    std::uint64_t childHeight = 0;
  };
  std::vector<Frame> stack;
  const auto open = [&](std::size_t index) {
    if (stack.size() >= maxDepth) return false;
    nodes[index].visit = Visit::open;
    stack.push_back(Frame{index, *layout.object(index)});
    return true;
  };
  const auto addChild = [&](Frame& parent, const Node& child) {
    parent.nodes += child.nodes;
    parent.childHeight = std::max<std::uint64_t>(parent.childHeight, child.height);
    return parent.nodes <= maxNodes;
  };

  Node& root = nodes[static_cast<std::size_t>(top)];
  if (!isContainer(root.kind)) {
    if (shape != nullptr) *shape = {0, 1};
    return true;
  }
  if (!open(static_cast<std::size_t>(top))) return false;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next < frame.object.references) {
      const bool isKey = frame.object.kind == kindDictionary && frame.next < frame.object.references / 2;
      const auto index = static_cast<std::size_t>(layout.reference(frame.object, frame.next++));
      Node& child = nodes[index];
      if (isKey && !isString(child.kind)) return false;
      if (child.visit == Visit::open) return false;  // a reference cycle
      if (child.visit == Visit::unseen) {
        if (isContainer(child.kind)) {
          if (!open(index)) return false;
          continue;
        }
        child.visit = Visit::done;
        child.nodes = 1;
      }
      if (!addChild(frame, child)) return false;
      continue;
    }
    Node& done = nodes[frame.index];
    done.visit = Visit::done;
    done.nodes = static_cast<std::uint32_t>(frame.nodes);
    done.height = static_cast<std::uint32_t>(frame.childHeight + 1);
    // A remembered subtree can be deeper than the stack shows.
    if (done.height > maxDepth) return false;
    stack.pop_back();
    if (!stack.empty() && !addChild(stack.back(), done)) return false;
  }
  if (shape != nullptr) *shape = {root.height, root.nodes};
  return true;
}

}  // namespace KelmCrypt::Platform::detail
