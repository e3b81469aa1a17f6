// Builds binary property lists ("bplist00") byte by byte, including ones no
// writer would produce, for the reader's tests.
#ifndef KELMCRYPT_TESTS_PLATFORM_BINARY_PROPERTY_LIST_BUILDER_H
#define KELMCRYPT_TESTS_PLATFORM_BINARY_PROPERTY_LIST_BUILDER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Testing {

using Bytes = std::vector<unsigned char>;

// Appends the low `width` bytes of `value`, most significant first, and drops any higher bytes;
// for example 0x1234 with width 2 gives 0x12 then 0x34.
inline void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Overwrites bytes in place in the same order as appendBigEndian. It does no bounds check, so `at
// + width` must not exceed the size of `bytes`.
inline void putBigEndian(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes[at + i] = static_cast<unsigned char>(value >> (8 * (width - 1 - i)));
  }
}

// Objects are added in order and named by index; build() lays them out with
// the smallest reference and offset sizes that fit.
class BinaryPropertyListBuilder {
 public:
  std::size_t ascii(std::string_view text) { return add(0x5, text.size(), Bytes(text.begin(), text.end()), {}); }

  // The length in the marker counts UTF-16 code units, not bytes; each unit is stored as two
  // big-endian bytes.
  std::size_t utf16(const std::u16string& units) {
    Bytes content;
    for (const char16_t unit : units) appendBigEndian(content, unit, 2);
    return add(0x6, units.size(), std::move(content), {});
  }

  std::size_t array(std::vector<std::size_t> elements) {
    const std::size_t count = elements.size();
    return add(0xA, count, {}, std::move(elements));
  }

  // The reference list holds all keys followed by all values, and the marker length is the key
  // count. Nothing checks that the two vectors have the same size.
  std::size_t dictionary(const std::vector<std::size_t>& keys, const std::vector<std::size_t>& values) {
    std::vector<std::size_t> references = keys;
    references.insert(references.end(), values.begin(), values.end());
    return add(0xD, keys.size(), {}, std::move(references));
  }

  // An object written exactly as given: marker and content.
  std::size_t raw(Bytes encoded) { return add(rawKind, 0, std::move(encoded), {}); }

  std::size_t count() const { return objects_.size(); }

  Bytes build(std::size_t top) const {
    // The reference width comes from the object count; for example 300 objects need 2-byte
    // references.
    const std::size_t referenceSize = objects_.size() <= 0xFF ? 1 : objects_.size() <= 0xFFFF ? 2 : 4;
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    for (const Object& object : objects_) {
      offsets.push_back(out.size());
      if (object.kind == rawKind) {
        out.insert(out.end(), object.content.begin(), object.content.end());
        continue;
      }
      // A length under 15 fits in the marker's low nibble. Otherwise the nibble is 0xF and an
      // integer object follows; a 20-character ASCII string becomes 0x5F, 0x13, then 20 in eight
      // bytes.
      if (object.length < 15) {
        out.push_back(static_cast<unsigned char>(std::size_t{object.kind} << 4 | object.length));
      } else {
        out.push_back(static_cast<unsigned char>(object.kind << 4 | 0x0F));
        out.push_back(0x13);  // an eight-byte integer holds the length
        appendBigEndian(out, object.length, 8);
      }
      out.insert(out.end(), object.content.begin(), object.content.end());
      for (const std::size_t reference : object.references) appendBigEndian(out, reference, referenceSize);
    }
    const std::size_t table = out.size();
    // The table starts after every object, so sizing by its own position covers every offset in
    // it.
    const std::size_t offsetSize = table <= 0xFF ? 1 : table <= 0xFFFF ? 2 : 4;
    for (const std::size_t offset : offsets) appendBigEndian(out, offset, offsetSize);
    // The 32-byte trailer: six zero bytes, then the offset and reference sizes, then the object
    // count, the top index and the table's offset, each as eight bytes.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<unsigned char>(offsetSize));
    out.push_back(static_cast<unsigned char>(referenceSize));
    appendBigEndian(out, objects_.size(), 8);
    appendBigEndian(out, top, 8);
    appendBigEndian(out, table, 8);
    return out;
  }

  // Trailer fields, by their offset from the start of the 32-byte trailer.
  static constexpr std::size_t offsetSizeField = 6;
  static constexpr std::size_t referenceSizeField = 7;
  static constexpr std::size_t countField = 8;
  static constexpr std::size_t topField = 16;
  static constexpr std::size_t tableField = 24;

 private:
  // Objects of this kind are copied verbatim, including their marker, and get no references
  // appended.
  static constexpr unsigned char rawKind = 0xFF;
  struct Object {
    unsigned char kind;
    std::size_t length;
    Bytes content;
    std::vector<std::size_t> references;
  };

  // The returned index is the object's number, which other objects use as a reference and which
  // build() takes as `top`.
  std::size_t add(unsigned char kind, std::size_t length, Bytes content, std::vector<std::size_t> references) {
    objects_.push_back(Object{kind, length, std::move(content), std::move(references)});
    return objects_.size() - 1;
  }

  std::vector<Object> objects_;
};

}  // namespace KelmCrypt::Testing

#endif  // KELMCRYPT_TESTS_PLATFORM_BINARY_PROPERTY_LIST_BUILDER_H
