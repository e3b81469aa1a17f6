/*
 * Tests the master-key derivation from a 7x7 table of 64-bit integers: each entry is
 * arithmetic-shifted right by its row plus column, the resulting character matrix is rearranged by
 * four self-inverse moves, and 26 cells are read out in a fixed order as a UTF-8 key. The helpers
 * decode that key back into scalars and build a table whose 49 cells carry distinct scalars over
 * junk low bits, so each key position can be traced to one cell. Further tests cover the built-in
 * table, the parser for its text form, and the environment setting that replaces it. That setting
 * is read once per process, so it is exercised in child processes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "support/TestSupport.h"

namespace KelmCrypt {
namespace {

using detail::CharacterMatrix;
using detail::IntMatrix;

// Decodes UTF-8 that is known to be valid into scalars.
std::u32string scalars(std::string_view utf8) {
  std::u32string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t lead = static_cast<unsigned char>(utf8[i]);
    // The sequence length comes from the lead byte alone (below 0x80 one byte, below 0xE0 two,
    // below 0xF0 three, else four); continuation bytes are never checked, so malformed input would
    // decode wrongly.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead byte's payload bits: length 2 gives 0x7F >> 2 = 0x1F, length 3 gives
    // 0x0F and length 4 gives 0x07.
    char32_t c = length == 1 ? lead : lead & (char32_t{0x7F} >> length);
    for (std::size_t k = 1; k < length; ++k) {
      // Example: bytes C3 A9 give lead 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & char32_t{0x3F});
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// Key position -> table cell, as the derivation is documented to map them.
constexpr std::array<std::pair<int, int>, 26> keyPositionCells = {{
    {0, 6}, {0, 1}, {6, 2}, {0, 3}, {0, 4}, {6, 5}, {6, 0},  // 0-6
    {1, 6}, {1, 1}, {1, 4}, {1, 3}, {5, 2}, {5, 5}, {5, 0},  // 7-13
    {4, 0}, {2, 1}, {2, 4}, {2, 3}, {4, 2}, {4, 5}, {2, 6},  // 14-20
    {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4},                  // 21-25
}};

// 49 distinct scalars, each stored shifted left by its row + column bits
// with junk in the bits the derivation shifts out.
char32_t distinctScalar(int r, int c) { return static_cast<char32_t>(0x4E00 + 7 * r + c); }

// Example for cell (1,2): the scalar is 0x4E00 + 9 = 0x4E09 and the shift is 3, so the stored
// value is 0x27048 | 7 = 0x2704F; shifting it right by 3 gives back 0x4E09.
IntMatrix distinctTable() {
  IntMatrix table{};
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      const int shift = r + c;
      // The ones fill exactly the bits the derivation shifts out, up to 12 bits at (6,6), so a
      // derivation that kept any of them would produce a different scalar.
      table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
          (static_cast<std::int64_t>(distinctScalar(r, c)) << shift) | ((std::int64_t{1} << shift) - 1);
    }
  }
  return table;
}

TEST(MasterKeyDerivation, KeyPositionsTakeTheDocumentedTableCells) {
  // Each position is checked against the scalar of its listed cell after the whole derivation: the
  // shift, all four rearrangements and the readout.
  const std::u32string key = scalars(detail::deriveMasterKey(distinctTable()));
  ASSERT_EQ(key.size(), 26U);
  for (std::size_t position = 0; position < keyPositionCells.size(); ++position) {
    const auto [r, c] = keyPositionCells[position];
    EXPECT_EQ(key[position], distinctScalar(r, c)) << "key position " << position;
  }
}

TEST(MasterKeyDerivation, CentreCellStaysInPlaceAndBecomesPosition24) {
  CharacterMatrix matrix = detail::shiftedCharacterMatrix(distinctTable());
  // Every rearrangement leaves (3,3) fixed, so the readout must take it as position 24, matching
  // entry 24 of keyPositionCells.
  const char32_t centre = matrix[3][3];
  detail::rotateRightDiagonal(matrix);
  detail::rotateLeftDiagonal(matrix);
  detail::rotateColumns(matrix);
  detail::rotateRows(matrix);
  EXPECT_EQ(matrix[3][3], centre);
  EXPECT_EQ(scalars(detail::fetcMasterKeyString(matrix))[24], distinctScalar(3, 3));
}

// 49 cells minus the 26 mapped ones leaves 23; overwriting any of these must leave the key
// byte-for-byte unchanged.
TEST(MasterKeyDerivation, CellsOutsideTheMappingDoNotInfluenceTheKey) {
  const std::string reference = detail::deriveMasterKey(distinctTable()).toString();
  std::vector<std::pair<int, int>> unused;
  for (int r = 0; r < 7; ++r) {
    for (int c = 0; c < 7; ++c) {
      bool listed = false;
      for (const auto& cell : keyPositionCells) listed = listed || cell == std::pair{r, c};
      if (!listed) unused.emplace_back(r, c);
    }
  }
  // This count also proves the 26 mapped cells are distinct.
  ASSERT_EQ(unused.size(), 23U);
  for (const auto& [r, c] : unused) {
    IntMatrix table = distinctTable();
    table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = 0x41;
    EXPECT_EQ(detail::deriveMasterKey(table), reference) << "cell (" << r << "," << c << ")";
  }
}

// A move that left the distinct-valued matrix unchanged would fail the first check; one that is
// not its own inverse would fail the second.
TEST(MasterKeyDerivation, EachRearrangementIsItsOwnInverseAndMovesCells) {
  const CharacterMatrix start = detail::shiftedCharacterMatrix(distinctTable());
  for (auto rearrange : {detail::rotateRightDiagonal, detail::rotateLeftDiagonal, detail::rotateColumns,
                         detail::rotateRows}) {
    CharacterMatrix matrix = start;
    rearrange(matrix);
    EXPECT_NE(matrix, start);
    rearrange(matrix);
    EXPECT_EQ(matrix, start);
  }
}

// An entry whose shifted value is no Unicode scalar puts U+0000 at the key
// position of its cell; the neighbours of each boundary still count.
TEST(MasterKeyDerivation, InvalidScalarsBecomeNulAtTheirKeyPosition) {
  struct Case {
    std::int64_t shiftedValue;
    char32_t expected;
  };
  // The cases sit on each boundary: 0xD7FF and 0xE000 on either side of the surrogates 0xD800 to
  // 0xDFFF, and 0x10FFFF and 0x110000 at the top. Negative values become NUL, and zero is NUL in
  // any case.
  const Case cases[] = {
      {-1, U'\0'},
      {std::numeric_limits<std::int64_t>::min() >> 12, U'\0'},
      {0x110000, U'\0'},
      {0xD800, U'\0'},
      {0xDFFF, U'\0'},
      {0x10FFFF, U'\U0010FFFF'},
      {0xD7FF, U'\uD7FF'},
      {0xE000, U'\uE000'},
      {0, U'\0'},
  };
  for (const Case& testCase : cases) {
    // These positions map to cells (0,1), (5,5) and (3,4), so the shifts are 1, 10 and 7.
    for (std::size_t position : {std::size_t{1}, std::size_t{12}, std::size_t{25}}) {
      const auto [r, c] = keyPositionCells[position];
      IntMatrix table = distinctTable();
      // Shifting left a negative value is fine in C++20; it is what an
      // arithmetic right shift by r + c undoes.
      table[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = testCase.shiftedValue * (std::int64_t{1} << (r + c));
      const std::u32string key = scalars(detail::deriveMasterKey(table));
      ASSERT_EQ(key.size(), 26U);
      EXPECT_EQ(key[position], testCase.expected) << "value " << testCase.shiftedValue << " at position " << position;
    }
  }
}

TEST(MasterKeyDerivation, AnyTableGivesExactly26Scalars) {
  // The fixed seed keeps the runs repeatable. Random entries include negative and out-of-range
  // values, which must turn into NUL rather than drop a position.
  std::mt19937_64 random(20261212);
  for (int round = 0; round < 200; ++round) {
    IntMatrix table{};
    for (auto& row : table) {
      for (auto& entry : row) entry = static_cast<std::int64_t>(random());
    }
    EXPECT_EQ(scalars(detail::deriveMasterKey(table)).size(), 26U);
  }
}

// Repeated calls and a fresh generator must agree, and fetching must leave the built-in table
// unchanged.
TEST(MasterKey, BuiltInKeyIsStableAnd26ScalarsWithoutNul) {
  const SecureKeyGenerator generator;
  const detail::IntMatrix before = detail::builtInMasterKeyTable();
  const std::string first = generator.fetchMasterKey();
  EXPECT_EQ(generator.fetchMasterKey(), first);
  EXPECT_EQ(SecureKeyGenerator().fetchMasterKey(), first);
  EXPECT_EQ(detail::builtInMasterKeyTable(), before);
  const std::u32string key = scalars(first);
  EXPECT_EQ(key.size(), 26U);
  EXPECT_EQ(key.find(U'\0'), std::u32string::npos);
}

TEST(MasterKeyTable, ParsesWhiteSpaceAndCommaSeparatedLists) {
  const IntMatrix& builtIn = detail::builtInMasterKeyTable();
  std::string spaced;
  std::string commas;
  for (const auto& row : builtIn) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Within a row, entries are separated by a tab and a space; each row ends with a newline.
      // The comma form joins all 49 entries.
      spaced += std::to_string(row[c]) + (c + 1 == row.size() ? "\n" : "\t ");
      commas += std::to_string(row[c]) + ",";
    }
  }
  // The trailing comma is removed because the parser refuses a list that ends in a comma.
  commas.pop_back();
  // The third variant wraps the comma form in leading spaces and a trailing newline.
  for (const std::string& text : {spaced, commas, "  " + commas + "\n"}) {
    std::string reason;
    const auto table = detail::parseMasterKeyTable(text, reason);
    ASSERT_TRUE(table.has_value()) << reason;
    EXPECT_EQ(*table, builtIn);
  }
}

TEST(MasterKeyTable, RefusesMalformedListsWithAReason) {
  std::string valid48;
  // 48 items is one short of the 49 a table needs, so each case fails on its additions.
  for (int i = 0; i < 48; ++i) valid48 += std::to_string(i + 100) + " ";
  // 9223372036854775808 is one above the largest signed 64-bit value. In "1,,2" the empty item
  // between the commas counts as item 2.
  const struct {
    std::string text;
    std::string reasonPart;
  } cases[] = {
      {"", "got 0"},
      {valid48, "got 48"},
      {valid48 + "1 2", "got more"},
      {valid48 + "x", "item 49 is not a decimal integer"},
      {valid48 + "9223372036854775808", "outside the signed 64-bit range"},
      {valid48 + "+7", "not a decimal integer"},
      {valid48 + "7.5", "not a decimal integer"},
      {"1,,2", "item 2"},
      {valid48 + "1,", "comma ends"},
      {valid48 + "0x10", "not a decimal integer"},
  };
  for (const auto& testCase : cases) {
    std::string reason;
    EXPECT_FALSE(detail::parseMasterKeyTable(testCase.text, reason).has_value()) << testCase.text;
    EXPECT_NE(reason.find(testCase.reasonPart), std::string::npos) << "reason: " << reason;
  }
}

// The table is read once per process, so each setting is tried in a child.
class MasterKeySetting : public ::testing::Test {
 protected:
  Testing::TempDirectory directory;

  // The 49 entries are written row by row, separated by spaces, to table.txt, overwriting any
  // earlier file; the returned path is what the setting names.
  std::string writeTable(const IntMatrix& table) {
    std::string text;
    for (const auto& row : table) {
      for (std::int64_t entry : row) text += std::to_string(entry) + " ";
    }
    return write(text);
  }
  std::string write(const std::string& text) {
    const auto path = directory / "table.txt";
    Testing::writeFileText(path, text);
    return path.string();
  }
};

TEST_F(MasterKeySetting, FileWithTheBuiltInValuesGivesTheBuiltInKey) {
  const std::string builtInKey = detail::deriveMasterKey(detail::builtInMasterKeyTable()).toString();
  const std::string path = writeTable(detail::builtInMasterKeyTable());
  // The child gets the setting before its first fetch, because the table is read only once per
  // process.
  EXPECT_EQ(Testing::runInChildProcess([&] {
              const Testing::ScopedEnvironment setting("KELMCRYPT_MASTER_KEY_TABLE", path);
              return SecureKeyGenerator().fetchMasterKey() == builtInKey ? 0 : 1;
            }),
            0);
}

TEST_F(MasterKeySetting, FileWithOtherValuesGivesTheirKeyAndIsReadOnce) {
  const IntMatrix table = distinctTable();
  const std::string expected = detail::deriveMasterKey(table).toString();
  const std::string path = writeTable(table);
  EXPECT_EQ(Testing::runInChildProcess([&] {
              const Testing::ScopedEnvironment setting("KELMCRYPT_MASTER_KEY_TABLE", path);
              if (SecureKeyGenerator().fetchMasterKey() != expected) return 1;
              // Later changes to the file or the setting do not matter any more.
              Testing::writeFileText(path, "garbage");
              const Testing::ScopedEnvironment unset("KELMCRYPT_MASTER_KEY_TABLE", std::nullopt);
              return SecureKeyGenerator().fetchMasterKey() == expected ? 0 : 2;
            }),
            0);
}

TEST_F(MasterKeySetting, MalformedOrMissingFileEmptiesTheKeyAndLogsOnceCritically) {
  // One file holds three items instead of 49; the other path does not exist.
  for (const std::string& path : {write("1 2 3"), (directory / "missing.txt").string()}) {
    EXPECT_EQ(Testing::runInChildProcess([&] {
                const Testing::CapturedLog log([&](Platform::Env::Parts& parts) {
                  parts.settings = Testing::settingsWith({{"KELMCRYPT_MASTER_KEY_TABLE", path}});
                });
                const auto generator = Testing::keyGeneratorIn(log.env());
                // The second fetch checks that the failure stays empty and is not logged again.
                // Each distinct return code identifies which check failed inside the child.
                if (!generator->fetchMasterKey().empty() || !generator->fetchMasterKey().empty()) return 1;
                const auto entries = log.entries();
                if (entries.size() != 1) return 2;
                if (entries[0].level != Scrivant::Level::critical) return 3;
                if (entries[0].fileName() != "SecureKeyGenerator") return 4;
                if (entries[0].message.find("KELMCRYPT_MASTER_KEY_TABLE") == std::string::npos) return 5;
                return 0;
              }),
              0)
        << path;
  }
}

}  // namespace
}  // namespace KelmCrypt
