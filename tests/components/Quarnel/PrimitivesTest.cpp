// The primitives under the cipher: XChaCha20-Poly1305 against independent
// vectors, and the strictness of base64.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "MiniJson.h"
#include "Quarnel/Primitives.h"
#include "support/TestSupport.h"

namespace KelmCrypt::Testing {
namespace {

using Json::hexBytes;
using Quarnel::aeadOpen;
using Quarnel::aeadSeal;
using Quarnel::base64Decode;
using Quarnel::base64Encode;
using Quarnel::bytesOf;

using Bytes = std::vector<unsigned char>;

// a is taken by value so it can be extended and returned; ciphertext followed by tag is the sealed
// form that aeadOpen takes and aeadSeal returns.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Dereferences the optional without a check, so callers assert has_value first.
Bytes plain(const std::optional<Quarnel::SecretBytes>& opened) { return Bytes(opened->begin(), opened->end()); }

// Turns a vector into the fixed-extent span the AEAD calls take, throwing on a wrong size instead
// of reading past the data; the span views nonce's storage, so nonce must outlive it.
std::span<const unsigned char, Quarnel::nonceBytes> nonceOf(const Bytes& nonce) {
  if (nonce.size() != Quarnel::nonceBytes) throw std::logic_error("nonce of the wrong size");
  return std::span<const unsigned char, Quarnel::nonceBytes>(nonce.data(), Quarnel::nonceBytes);
}

// Each valid vector must seal to exactly ct followed by tag and open back to msg, each invalid one
// must be refused, and any other result kind fails the test instead of passing unseen.
TEST(XChaCha20Poly1305Test, WycheproofVectors) {
  const Json::Value file = Json::parse(readFileText(testDataPath("wycheproof/xchacha20_poly1305_test.json")));
  ASSERT_EQ(file["algorithm"].str(), "XCHACHA20-POLY1305");
  int valid = 0;
  int invalid = 0;
  int skipped = 0;
  for (const auto& group : file["testGroups"].items) {
    // Our API takes only the 24-byte nonce, the 32-byte key and the 16-byte tag.
    if (group["ivSize"].integer() != 192 || group["keySize"].integer() != 256 || group["tagSize"].integer() != 128) {
      // Every test in a group of unsupported sizes is counted as skipped so the summary line
      // accounts for the whole file.
      skipped += static_cast<int>(group["tests"].items.size());
      continue;
    }
    for (const auto& test : group["tests"].items) {
      // Each failure inside this loop is labelled with the vector's tcId and comment.
      SCOPED_TRACE(::testing::Message() << "tcId " << test["tcId"].integer() << " " << test["comment"].str());
      const Bytes key = hexBytes(test["key"].str());
      const Bytes nonce = hexBytes(test["iv"].str());
      const Bytes aad = hexBytes(test["aad"].str());
      const Bytes msg = hexBytes(test["msg"].str());
      const Bytes sealed = concat(hexBytes(test["ct"].str()), hexBytes(test["tag"].str()));
      const std::string& result = test["result"].str();
      // Opened once before the result is examined, because both the valid and the invalid branch
      // use it.
      const auto opened = aeadOpen(key, nonceOf(nonce), sealed, aad);
      if (result == "valid") {
        ++valid;
        EXPECT_EQ(aeadSeal(key, nonceOf(nonce), msg, aad), sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(plain(opened), msg);
      } else if (result == "invalid") {
        ++invalid;
        EXPECT_FALSE(opened.has_value());
      } else {
        ADD_FAILURE() << "result kind \"" << result << "\" is not handled by this test";
      }
    }
  }
  std::cout << "[ wycheproof ] " << valid << " valid and " << invalid << " invalid vectors run, " << skipped
            << " skipped (nonce, key or tag sizes the API does not take)\n";
  // Requiring at least one of each keeps a file whose groups were all skipped, or all one kind,
  // from passing unnoticed.
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

TEST(XChaCha20Poly1305Test, DraftXChaChaVector) {
  const Json::Value file = Json::parse(readFileText(testDataPath("kat/rfc_vectors.json")));
  bool found = false;
  for (const auto& vector : file["aead"].items) {
    // rfind with position 0 matches only at the start, so this keeps vectors whose id begins with
    // the prefix.
    if (vector["id"].str().rfind("draft-irtf-cfrg-xchacha", 0) != 0) continue;
    found = true;
    const Bytes key = hexBytes(vector["key"].str());
    const Bytes nonce = hexBytes(vector["nonce"].str());
    const Bytes aad = hexBytes(vector["aad"].str());
    const Bytes msg = hexBytes(vector["plaintext"].str());
    const Bytes sealed = hexBytes(vector["combined_ciphertext_and_tag"].str());
    // Checks the file against itself: its combined field must equal ciphertext followed by tag.
    EXPECT_EQ(sealed, concat(hexBytes(vector["ciphertext"].str()), hexBytes(vector["tag"].str())));
    EXPECT_EQ(aeadSeal(key, nonceOf(nonce), msg, aad), sealed);
    const auto opened = aeadOpen(key, nonceOf(nonce), sealed, aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(plain(opened), msg);
    Bytes otherAad = aad;
    // Flipping one bit of the associated data must make opening fail even though key, nonce and
    // sealed bytes are unchanged.
    otherAad.back() ^= 0x01;
    EXPECT_FALSE(aeadOpen(key, nonceOf(nonce), sealed, otherAad).has_value());
  }
  // Fails if no id matched the prefix, so a renamed vector cannot silently turn the loop into
  // nothing.
  EXPECT_TRUE(found);
}

TEST(XChaCha20Poly1305Test, RefusesWrongKeySizesAndShortInput) {
  const Bytes nonce(Quarnel::nonceBytes, 0x24);
  // Sizes on both sides of a 32-byte key, plus empty and double, must all be rejected with
  // std::invalid_argument by seal and by open alike.
  for (const std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
    const Bytes key(size, 0x42);
    EXPECT_THROW(aeadSeal(key, nonceOf(nonce), bytesOf("x"), {}), std::invalid_argument) << size;
    EXPECT_THROW(aeadOpen(key, nonceOf(nonce), Bytes(32, 0), {}), std::invalid_argument) << size;
  }
  const Bytes key(Quarnel::keyBytes, 0x42);
  // An empty message seals to the tag alone, so the sealed size equals tagBytes.
  const Bytes sealed = aeadSeal(key, nonceOf(nonce), {}, {});
  ASSERT_EQ(sealed.size(), Quarnel::tagBytes);
  EXPECT_TRUE(aeadOpen(key, nonceOf(nonce), sealed, {}).has_value());
  // Every input shorter than a tag, from 0 to tagBytes - 1 bytes, must be refused by returning no
  // value rather than by throwing.
  for (std::size_t length = 0; length < Quarnel::tagBytes; ++length) {
    EXPECT_FALSE(aeadOpen(key, nonceOf(nonce), std::span(sealed).first(length), {}).has_value()) << length;
  }
}

// Sealing into the caller's buffer and opening in place agree with the
// allocating forms, and a failed opening leaves no plain text behind.
TEST(XChaCha20Poly1305Test, InPlaceFormsAgreeWithTheAllocatingOnes) {
  const Bytes key(Quarnel::keyBytes, 0x42);
  const Bytes nonce(Quarnel::nonceBytes, 0x24);
  const Bytes aad = {1, 2, 3};
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{1000}}) {
    SCOPED_TRACE(size);
    Bytes message(size);
    for (std::size_t i = 0; i < size; ++i) message[i] = static_cast<unsigned char>(i * 7 + 1);
    // The destination holds the message plus room for the tag, matching what aeadSeal returns.
    Bytes buffer(size + Quarnel::tagBytes);
    Quarnel::aeadSealInto(key, nonceOf(nonce), message, aad, buffer);
    EXPECT_EQ(buffer, aeadSeal(key, nonceOf(nonce), message, aad));
    // A destination with no room for the tag must throw instead of writing a shorter result.
    EXPECT_THROW(Quarnel::aeadSealInto(key, nonceOf(nonce), message, aad, std::span(buffer).first(size)),
                 std::invalid_argument);

    Bytes altered = buffer;
    // Flipping a bit in the tag's last byte makes the check fail.
    altered.back() ^= 1;
    EXPECT_FALSE(Quarnel::aeadOpenInPlace(key, nonceOf(nonce), altered, aad));
    // After a failed in-place opening, the first size bytes, where plain text would have been,
    // must all be zero.
    EXPECT_EQ(Bytes(altered.begin(), altered.begin() + static_cast<std::ptrdiff_t>(size)), Bytes(size, 0))
        << "a failed opening left bytes behind";

    ASSERT_TRUE(Quarnel::aeadOpenInPlace(key, nonceOf(nonce), buffer, aad));
    // On success the plain text occupies the first size bytes of the buffer.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size)), message);
  }
}

// The in-place encoder works backwards in chunks of 3072 bytes: sizes at and
// around the chunk and group boundaries.
TEST(Base64Test, InPlaceEncodingAndDecodingIntoAgreeWithTheAllocatingForms) {
  // Sizes cover the empty case, partial and whole 3-byte groups, both sides of one and two
  // 3072-byte chunks, and a large size with a partial last chunk.
  for (const std::size_t size : std::vector<std::size_t>{0, 1, 2, 3, 4, 3071, 3072, 3073, 3074, 6143, 6144, 6145, 100001}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // Fills the data with a varying byte pattern so misplaced chunks would show up as differences.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>((i * 2654435761U) >> 13);
    const std::string expected = base64Encode(data);
    ASSERT_EQ(Quarnel::base64EncodedLength(size), expected.size());

    // The raw bytes sit at the front of a buffer already sized for the encoded text, and
    // base64EncodeInPlace overwrites that buffer with the encoding.
    std::string buffer(Quarnel::base64EncodedLength(size), '\0');
    // The copy is skipped for size 0, where data.data() need not point anywhere.
    if (size != 0) std::memcpy(buffer.data(), data.data(), size);
    Quarnel::base64EncodeInPlace(buffer, size);
    EXPECT_EQ(buffer, expected);

    // Decoding into a buffer of the capacity bound, then trimming it to the returned length, must
    // give back the original bytes.
    Bytes decoded(Quarnel::base64DecodedCapacity(expected.size()));
    const auto length = Quarnel::base64DecodeInto(expected, decoded);
    ASSERT_TRUE(length.has_value());
    decoded.resize(*length);
    EXPECT_EQ(decoded, data);
  }
  std::string tooShort(7, '\0');
  // Five bytes encode to eight characters, so a seven-character buffer must be rejected.
  EXPECT_THROW(Quarnel::base64EncodeInPlace(tooShort, 5), std::invalid_argument);
}

TEST(ZeroedBufferTest, HoldsExactlyTheSizeAskedForAllZero) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  // Sizes at and around 32 MiB, plus empty, one byte and an uneven size above, must each come back
  // exactly that long and all NUL.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, 32 * MiB - 1, 32 * MiB, 32 * MiB + 1, 35 * MiB + 3}) {
    SCOPED_TRACE(size);
    const std::string buffer = Quarnel::zeroedBuffer(size);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.find_first_not_of('\0'), std::string::npos);
  }
}

TEST(Base64Test, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [data, text] : vectors) {
    EXPECT_EQ(base64Encode(bytesOf(data)), text);
    const auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), data);
  }
}

// All 256 byte values must produce '+' and '/', use nothing outside the standard alphabet and '=',
// and decode back unchanged.
TEST(Base64Test, EveryByteValueRoundTripsThroughTheStandardAlphabet) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
  const std::string text = base64Encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(base64Decode(text), all);
}

TEST(Base64Test, RefusesEverythingButCanonicalPaddedStandardBase64) {
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"URL-safe alphabet", "-_-_"},
      {"URL-safe alphabet in the middle", "Zm9v-_8="},
      {"missing padding", "Zg"},
      {"half the padding", "Zg="},
      {"missing padding of one", "Zm8"},
      {"padding too long", "Zm9vYmFy="},
      {"only padding", "===="},
      {"a lone character", "Z"},
      {"a character and padding", "Z==="},
      {"trailing newline", "Zm9v\n"},
      {"trailing carriage return and newline", "Zm9v\r\n"},
      {"space inside", "Zm9v Yg=="},
      {"leading space", " Zm9v"},
      {"tab", "Zm9v\t"},
      {"data after padding", "Zg==Zg=="},
      {"junk after padding", "Zg==x"},
      {"junk after the end", "Zm9v!"},
      {"NUL after the end", std::string("Zm9v\0", 5)},
      {"unused bits set in the last character", "Zh=="},
      {"unused bits set before single padding", "Zm9="},
  };
  // Each entry must decode to no value at all, not to a partial result.
  for (const auto& [what, text] : refused) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << what;
  }
}

// Every byte value in place of the last character of "Zm9v": the 64 of the
// alphabet decode (each to its own value), all others are refused. Bytes
// above 0x7F are what a signed-char lookup gets wrong.
TEST(Base64Test, DecodesTheAlphabetAndRefusesEveryOtherByte) {
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int byte = 0; byte < 256; ++byte) {
    std::string text = "Zm9v";
    text[3] = static_cast<char>(byte);
    const auto decoded = base64Decode(text);
    const std::size_t value = alphabet.find(static_cast<char>(byte));
    if (value == std::string_view::npos) {
      EXPECT_EQ(decoded, std::nullopt) << "byte " << byte;
    } else {
      ASSERT_TRUE(decoded.has_value()) << "byte " << byte;
      // In "Zm9v" the last character supplies the low six bits of the third decoded byte, so those
      // bits must equal the character's index in the alphabet.
      EXPECT_EQ(decoded->at(2) & 0x3F, static_cast<int>(value)) << "byte " << byte;
    }
  }
}

// The tag of a list of strings under a key.
Quarnel::FieldsTag tagOf(const std::array<unsigned char, Quarnel::fieldsTagKeyBytes>& key,
                         const std::vector<std::string>& fields) {
  // fieldsTag takes a braced list, so the list is spelled out for each count up to three.
  switch (fields.size()) {
    case 0: return Quarnel::fieldsTag(key, {});
    case 1: return Quarnel::fieldsTag(key, {bytesOf(fields[0])});
    case 2: return Quarnel::fieldsTag(key, {bytesOf(fields[0]), bytesOf(fields[1])});
    case 3: return Quarnel::fieldsTag(key, {bytesOf(fields[0]), bytesOf(fields[1]), bytesOf(fields[2])});
    default: throw std::logic_error("more fields than the test needs");
  }
}

// Tags recognise credentials and cache entries: any two different lists
// must have different tags, the same list the same tag under one key.
TEST(FieldsTagTest, TellsEveryOtherListApartAndDependsOnTheKey) {
  // The key bytes are 0, 1, 2 and so on, so the key is not all zeros.
  std::array<unsigned char, Quarnel::fieldsTagKeyBytes> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  // Pairs are chosen so that plain concatenation would collide: "ab","c" against "a","bc", empty
  // against one empty field, swapped order, lengths 1000 and 1001, and a leading NUL byte.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"", ""},
      {"ab", "c"},
      {"a", "bc"},
      {"abc"},
      {"abc", ""},
      {"", "abc"},
      {"password", "salt"},
      {"salt", "password"},
      {"password", "salt", "x"},
      {"password", "salt", "y"},
      {std::string(1000, 'p'), "salt"},
      {std::string(1000, 'p') + "q", "salt"},
      {std::string(999, 'p') + "q", "salt"},
      {std::string("\0a", 2), "b"},
      {std::string("\0b", 2), "b"},
  };
  std::vector<Quarnel::FieldsTag> tags;
  for (const auto& list : lists) tags.push_back(tagOf(key, list));
  // Recomputing must reproduce each stored tag, and all 17 tags must differ pairwise, which makes
  // 136 comparisons.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(tagOf(key, lists[i]), tags[i]) << i;
    for (std::size_t j = i + 1; j < lists.size(); ++j) EXPECT_NE(tags[i], tags[j]) << i << " and " << j;
  }
  std::array<unsigned char, Quarnel::fieldsTagKeyBytes> otherKey = key;
  // Changing one bit of the key must change the tag of the same list.
  otherKey[0] ^= 1;
  EXPECT_NE(tagOf(otherKey, {"password", "salt"}), tagOf(key, {"password", "salt"}));
  const Bytes field = {1};
  // A list of five fields must be refused with std::invalid_argument.
  EXPECT_THROW(Quarnel::fieldsTag(key, {field, field, field, field, field}), std::invalid_argument);
}

}  // namespace
}  // namespace KelmCrypt::Testing
