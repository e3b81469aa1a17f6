// The project's one UTF-8 decoder (common/Utf8.h), checked against glibc's
// converter (support/ReferenceUtf8.h) rather than against a copy of itself,
// and what each of the library's readers of UTF-8 does with the bytes it
// refuses. The tool's reader, its JSON strings, runs in the tool's process:
// tests/tools/cli_test.py, test_strings_are_escaped_and_non_ascii_kept.
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Platform/PropertyList.h"
#include "Platform/PropertyListCheck.h"
#include "Scrivant/Formatting.h"
#include "support/ReferenceUtf8.h"

namespace KelmCrypt {

namespace Utf8 {
void PrintTo(const Sequence& sequence, std::ostream* out) {
  char text[32];
  std::snprintf(text, sizeof text, "U+%04X in %zu", static_cast<unsigned>(sequence.scalar), sequence.length);
  *out << text;
}
}  // namespace Utf8

namespace {

using namespace std::string_literals;
using Utf8::Sequence;

std::string hexOf(std::string_view bytes) {
  std::string hex;
  for (const char c : bytes) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02X ", static_cast<unsigned char>(c));
    hex += byte;
  }
  return hex;
}

// ---- The decoder -------------------------------------------------------------

TEST(Utf8Decode, NamedCasesAndGlibcAgrees) {
  const struct {
    const char* name;
    std::string bytes;
    std::optional<Sequence> expected;  // the sequence at the start
  } cases[] = {
      {"ASCII", "A", Sequence{U'A', 1}},
      {"NUL", "\0"s, Sequence{0, 1}},
      {"DEL", "\x7F", Sequence{0x7F, 1}},
      {"U+0080, the first two-byte scalar", "\xC2\x80", Sequence{0x80, 2}},
      {"U+07FF", "\xDF\xBF", Sequence{0x7FF, 2}},
      {"U+0800, the first three-byte scalar", "\xE0\xA0\x80", Sequence{0x800, 3}},
      {"U+D7FF, below the surrogates", "\xED\x9F\xBF", Sequence{0xD7FF, 3}},
      {"U+E000, above the surrogates", "\xEE\x80\x80", Sequence{0xE000, 3}},
      {"U+FEFF, a byte-order mark is a scalar", "\xEF\xBB\xBF", Sequence{0xFEFF, 3}},
      {"U+FFFE, a noncharacter is a scalar", "\xEF\xBF\xBE", Sequence{0xFFFE, 3}},
      {"U+FFFF", "\xEF\xBF\xBF", Sequence{0xFFFF, 3}},
      {"U+10000, the first four-byte scalar", "\xF0\x90\x80\x80", Sequence{0x10000, 4}},
      {"U+1F511", "\xF0\x9F\x94\x91", Sequence{0x1F511, 4}},
      {"U+10FFFF, the last scalar", "\xF4\x8F\xBF\xBF", Sequence{0x10FFFF, 4}},
      // Overlong forms: a shorter form exists.
      {"overlong U+0000 (C0 80)", "\xC0\x80", std::nullopt},
      {"overlong '/' (C0 AF)", "\xC0\xAF", std::nullopt},
      {"overlong U+007F (C1 BF)", "\xC1\xBF", std::nullopt},
      {"overlong U+0000 in three bytes", "\xE0\x80\x80", std::nullopt},
      {"overlong U+07FF in three bytes", "\xE0\x9F\xBF", std::nullopt},
      {"overlong U+0000 in four bytes", "\xF0\x80\x80\x80", std::nullopt},
      {"overlong U+FFFF in four bytes", "\xF0\x8F\xBF\xBF", std::nullopt},
      // Encoded surrogates.
      {"U+D800, the first high surrogate", "\xED\xA0\x80", std::nullopt},
      {"U+DB7F", "\xED\xAD\xBF", std::nullopt},
      {"U+DC00, the first low surrogate", "\xED\xB0\x80", std::nullopt},
      {"U+DFFF, the last surrogate", "\xED\xBF\xBF", std::nullopt},
      {"a surrogate pair encoded one by one", "\xED\xA0\xBD\xED\xB4\x91", std::nullopt},
      // Above U+10FFFF.
      {"U+110000 (F4 90)", "\xF4\x90\x80\x80", std::nullopt},
      {"F5, a lead of U+140000", "\xF5\x80\x80\x80", std::nullopt},
      {"F7 BF BF BF, U+1FFFFF", "\xF7\xBF\xBF\xBF", std::nullopt},
      {"a five-byte form", "\xF8\x88\x80\x80\x80", std::nullopt},
      {"a six-byte form", "\xFC\x84\x80\x80\x80\x80", std::nullopt},
      {"FE", "\xFE", std::nullopt},
      {"FF", "\xFF", std::nullopt},
      // Cut short, by the end or by a byte that continues nothing.
      {"a two-byte lead alone", "\xC3", std::nullopt},
      {"three-byte, one missing", "\xE2\x82", std::nullopt},
      {"four-byte, one missing", "\xF0\x9F\x98", std::nullopt},
      {"a lead then ASCII", "\xC3" "A", std::nullopt},
      {"three-byte cut by ASCII", "\xE2\x82" "A", std::nullopt},
      {"four-byte cut by ASCII", "\xF0\x9F\x98" "A", std::nullopt},
      {"a lead then a new lead", "\xC3\xC3\xA9", std::nullopt},
      {"a four-byte lead then a three-byte sequence", "\xF0\xE2\x82\xAC", std::nullopt},
      // Continuation bytes alone.
      {"80 alone", "\x80", std::nullopt},
      {"BF alone", "\xBF", std::nullopt},
      {"three continuation bytes", "\x80\x80\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + hexOf(c.bytes));
    EXPECT_EQ(Utf8::decode(c.bytes), c.expected);
    const std::optional<Testing::ReferenceUtf8::Sequence> reference = Testing::ReferenceUtf8::decode(c.bytes);
    ASSERT_EQ(reference.has_value(), c.expected.has_value());
    if (reference) {
      EXPECT_EQ((Sequence{reference->scalar, reference->length}), c.expected);
    }
    const bool whole = c.expected && c.expected->length == c.bytes.size();
    EXPECT_EQ(Utf8::isWellFormed(c.bytes), whole);
    EXPECT_EQ(Testing::ReferenceUtf8::isWellFormed(c.bytes), whole);
  }
}

TEST(Utf8Decode, ReadsOnlyWithinTheText) {
  const std::string euro = "\xE2\x82\xAC";
  // The byte that would complete the sequence lies just past the view.
  EXPECT_EQ(Utf8::decode(std::string_view(euro).substr(0, 2)), std::nullopt);
  EXPECT_FALSE(Utf8::isWellFormed(std::string_view(euro).substr(0, 2)));
  EXPECT_EQ(Utf8::decode(euro, 0), (Sequence{0x20AC, 3}));
  EXPECT_EQ(Utf8::decode("a" + euro + "b", 1), (Sequence{0x20AC, 3}));
  EXPECT_EQ(Utf8::decode(euro, 1), std::nullopt);  // a continuation byte
  EXPECT_EQ(Utf8::decode(euro, 3), std::nullopt);  // at the end
  EXPECT_EQ(Utf8::decode(euro, 7), std::nullopt);  // past it
  EXPECT_EQ(Utf8::decode(""), std::nullopt);
  EXPECT_TRUE(Utf8::isWellFormed(""));
  EXPECT_TRUE(Utf8::isWellFormed("a\xC3\xA9" + euro + "\xF0\x9F\x94\x91"));
  EXPECT_FALSE(Utf8::isWellFormed("a\xC3\xA9" + euro + "\xF0\x9F\x94"));
}

// Every input of up to three bytes whose first sequence the third byte can
// decide, and four-byte inputs over every lead and second byte with the
// later bytes at the edges of their ranges: the decoder and glibc agree on
// the first sequence and on the whole.
TEST(Utf8Decode, AgreesWithGlibcOnEveryShortInput) {
  std::size_t disagreements = 0;
  const auto compare = [&](const std::string& bytes) {
    const std::optional<Sequence> ours = Utf8::decode(bytes);
    const std::optional<Testing::ReferenceUtf8::Sequence> theirs = Testing::ReferenceUtf8::decode(bytes);
    const bool same = ours.has_value() == theirs.has_value() &&
                      (!ours || (ours->scalar == theirs->scalar && ours->length == theirs->length)) &&
                      Utf8::isWellFormed(bytes) == Testing::ReferenceUtf8::isWellFormed(bytes);
    if (!same && ++disagreements <= 10) {
      ADD_FAILURE() << "the decoder and glibc disagree on " << hexOf(bytes);
    }
  };
  for (unsigned first = 0; first < 256; ++first) {
    compare(std::string(1, static_cast<char>(first)));
    for (unsigned second = 0; second < 256; ++second) {
      compare(std::string{static_cast<char>(first), static_cast<char>(second)});
      if (first < 0xE0) continue;  // the third byte cannot change a first sequence of two
      for (unsigned third = 0; third < 256; ++third) {
        compare(std::string{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third)});
      }
      if (first < 0xF0) continue;
      for (const unsigned third : {0x00U, 0x7FU, 0x80U, 0xBFU, 0xC0U, 0xFFU}) {
        for (const unsigned fourth : {0x00U, 0x41U, 0x7FU, 0x80U, 0x8FU, 0x90U, 0xA0U, 0xBFU, 0xC0U, 0xFFU}) {
          compare(std::string{static_cast<char>(first), static_cast<char>(second), static_cast<char>(third),
                              static_cast<char>(fourth)});
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0U);
}

// ---- What each reader does with refused bytes -------------------------------

// Sequences of which no byte starts a well-formed sequence: each reader
// below treats every byte of them alone (refusing, escaping or skipping it).
const std::vector<std::string>& refusedSequences() {
  static const std::vector<std::string> sequences = {
      "\xC0\xAF",         "\xC1\xBF",         "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xF0\x80\x80\xAF", "\xF0\x8F\xBF\xBF",
      "\xED\xA0\x80",     "\xED\xBF\xBF",     "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF",         "\xFE",
      "\xC3",             "\xE2\x82",         "\xF0\x9F\x98", "\x80",         "\xBF\xBF",
  };
  return sequences;
}

const std::vector<std::string>& wellFormedSamples() {
  static const std::vector<std::string> samples = {
      "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x94\x91", "\xEF\xBF\xBE", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF",
  };
  return samples;
}

// The XML property-list pre-scan refuses the whole list, and so the reader
// says unreadable, for one refused byte anywhere.
TEST(Utf8Readers, PropertyListCheckRefusesTheWholeList) {
  const auto xml = [](const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>k</key><string>a" + text +
           "b</string></dict></plist>";
  };
  const auto bytesOf = [](const std::string& text) {
    return std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  };
  const Platform::detail::PropertyListLimits limits{Platform::PropertyListDictionary::maxDepth,
                                                    Platform::PropertyListDictionary::maxNodes};
  for (const std::string& refused : refusedSequences()) {
    SCOPED_TRACE(hexOf(refused));
    const std::string list = xml(refused);
    EXPECT_FALSE(Platform::detail::xmlPropertyListIsSafe(bytesOf(list), limits));
    const Platform::PropertyListDictionary::Result read = Platform::PropertyListDictionary::fromBytes(bytesOf(list));
    ASSERT_TRUE(std::holds_alternative<Platform::PropertyListError>(read));
    EXPECT_EQ(std::get<Platform::PropertyListError>(read), Platform::PropertyListError::unreadable);
  }
  for (const std::string& sample : wellFormedSamples()) {
    SCOPED_TRACE(hexOf(sample));
    const std::string list = xml(sample);
    EXPECT_TRUE(Platform::detail::xmlPropertyListIsSafe(bytesOf(list), limits));
    const Platform::PropertyListDictionary::Result read = Platform::PropertyListDictionary::fromBytes(bytesOf(list));
    ASSERT_TRUE(std::holds_alternative<Platform::PropertyListDictionary>(read));
    const auto value = std::get<Platform::PropertyListDictionary>(read).string("k");
    ASSERT_TRUE(std::holds_alternative<std::string>(value));
    EXPECT_EQ(std::get<std::string>(value), "a" + sample + "b");
  }
  // NUL is well-formed UTF-8, and refused all the same.
  EXPECT_FALSE(Platform::detail::xmlPropertyListIsSafe(bytesOf(xml("\0"s)), limits));
}

// The diagnostic and access logs write each refused byte as \xHH and keep
// what follows; reading back refuses a raw refused byte.
TEST(Utf8Readers, LogEscapingWritesEachRefusedByteAsHex) {
  for (const std::string& refused : refusedSequences()) {
    SCOPED_TRACE(hexOf(refused));
    std::string expected;
    for (const char c : refused) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      expected += hex;
    }
    std::string escaped;
    Scrivant::Formatting::appendEscaped(escaped, refused + "A\xC3\xA9", Scrivant::Formatting::Spaces::keep);
    EXPECT_EQ(escaped, expected + "A\xC3\xA9");
    EXPECT_EQ(Scrivant::Formatting::unescape(escaped), refused + "A\xC3\xA9");
    EXPECT_EQ(Scrivant::Formatting::unescape("x" + refused), std::nullopt);
  }
  for (const std::string& sample : wellFormedSamples()) {
    std::string escaped;
    Scrivant::Formatting::appendEscaped(escaped, sample, Scrivant::Formatting::Spaces::keep);
    EXPECT_EQ(escaped, sample) << hexOf(sample);
    EXPECT_EQ(Scrivant::Formatting::unescape(sample), sample) << hexOf(sample);
  }
}

// The endpoint key's digit extraction counts each refused byte as one
// non-numeric character and goes on at the next byte, so a digit right after
// a cut-short sequence is kept.
TEST(Utf8Readers, DigitExtractionSkipsEachRefusedByte) {
  for (const std::string& refused : refusedSequences()) {
    SCOPED_TRACE(hexOf(refused));
    EXPECT_EQ(detail::extractFirst10Digits(refused + "7"), 7);
    EXPECT_EQ(detail::extractFirst10Digits("1" + refused + "2" + refused), 12);
  }
  // A well-formed numeric character other than an ASCII digit makes the
  // number unreadable; one that is not numeric is skipped.
  EXPECT_EQ(detail::extractFirst10Digits("1\xD9\xA6"), 0);      // U+0666
  EXPECT_EQ(detail::extractFirst10Digits("1\xF0\x9F\x94\x91" "2"), 12);  // U+1F511
}

}  // namespace
}  // namespace KelmCrypt
