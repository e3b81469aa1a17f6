#include "kelmcrypt/SecureKeyGenerator.h"

#include <cctype>
#include <charconv>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Platform/Files.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"

namespace KelmCrypt {

namespace detail {

namespace {

constexpr std::size_t n = masterKeyMatrixSize;
constexpr std::size_t maxTableFileBytes = 64 * 1024;

bool isUnicodeScalar(std::int64_t value) noexcept {
  return value >= 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

void appendUtf8(std::string& out, char32_t scalar) {
  const auto c = static_cast<std::uint32_t>(scalar);
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The key is a built-in secret: its default value lives here and nowhere
// else. Every entry shifts down to a printable scalar, so the derived key
// holds no U+0000.
constexpr IntMatrix builtInTable = {{
    {8364, 1875, 277, 303, 5141, 3914, 7328},
    {131, 202, 971, 1578, 33475, 4033, 10895},
    {427, 542, 711, 3799, 2156, 11633, 15706},
    {542, 681, 1294, 6067, 15716, 17556, 62797},
    {1476, 1376, 14317, 10392, 20682, 176825, 228803},
    {2526, 20546, 5828, 17022, 38659, 112970, 165186},
    {5423, 8189, 25430, 59047, 127481, 85113, 342907},
}};

constexpr const char* tableSetting = "KELMCRYPT_MASTER_KEY_TABLE";

std::optional<IntMatrix> loadTable() {
  const std::optional<std::string> path = Platform::setting(tableSetting);
  if (!path) return builtInTable;

  std::string reason;
  std::optional<IntMatrix> table;
  bool tooLarge = false;
  if (auto bytes = Platform::readWholeFile(*path, maxTableFileBytes, &tooLarge)) {
    std::string text(bytes->begin(), bytes->end());
    Quarnel::secureWipe(bytes->data(), bytes->size());
    table = parseMasterKeyTable(text, reason);
    Quarnel::secureWipe(text);
  } else {
    reason = tooLarge ? "the file is larger than " + std::to_string(maxTableFileBytes) + " bytes"
                      : "the file cannot be read";
  }
  if (!table) {
    Scrivant::logCritical(
        [&] {
          return Scrivant::Logger::Message(std::string("Master key table from ") + tableSetting + " (" + *path +
                                           ") is malformed: " + reason + "; master-key operations will fail");
        },
        __FILE__, "aesMasterKey", __LINE__);
  }
  return table;
}

}  // namespace

CharacterMatrix shiftedCharacterMatrix(const IntMatrix& fromIntMatrix) {
  CharacterMatrix matrix;
  for (auto& row : matrix) row.fill(U'0');
  for (std::size_t r = 0; r < n; ++r) {
    for (std::size_t c = 0; c < n; ++c) {
      // >> on a negative signed value is an arithmetic shift since C++20.
      const std::int64_t shifted = fromIntMatrix[r][c] >> (r + c);
      matrix[r][c] = isUnicodeScalar(shifted) ? static_cast<char32_t>(shifted) : U'\0';
    }
  }
  return matrix;
}

void rotateRightDiagonal(CharacterMatrix& masterKeyArr) {
  for (std::size_t i = 0; i <= n / 2; ++i) std::swap(masterKeyArr[i][n - 1 - i], masterKeyArr[n - 1 - i][i]);
}

void rotateLeftDiagonal(CharacterMatrix& masterKeyArr) {
  for (std::size_t i = 0; i <= n / 2; ++i) std::swap(masterKeyArr[i][i], masterKeyArr[n - 1 - i][n - 1 - i]);
}

void rotateColumns(CharacterMatrix& masterKeyArr) {
  for (const std::size_t c : {0U, 2U, 5U}) {
    for (std::size_t r = 0; r <= n / 2; ++r) std::swap(masterKeyArr[r][c], masterKeyArr[n - 1 - r][c]);
  }
}

void rotateRows(CharacterMatrix& masterKeyArr) {
  for (const std::size_t r : {1U, 4U, 6U}) {
    for (std::size_t j = 0; j <= n / 2; ++j) std::swap(masterKeyArr[r][j], masterKeyArr[r][n - 1 - j]);
  }
}

std::string fetcMasterKeyString(const CharacterMatrix& fromCharacterMatrix) {
  std::string key;
  key.reserve(masterKeyLength * 4);
  for (std::size_t slot = 0; slot < masterKeyLength; ++slot) {
    appendUtf8(key, fromCharacterMatrix[slot / n][slot % n]);
  }
  return key;
}

std::string deriveMasterKey(const IntMatrix& table) {
  CharacterMatrix masterKeyArr = shiftedCharacterMatrix(table);
  rotateRightDiagonal(masterKeyArr);
  rotateLeftDiagonal(masterKeyArr);
  rotateColumns(masterKeyArr);
  rotateRows(masterKeyArr);
  std::string key = fetcMasterKeyString(masterKeyArr);
  Quarnel::secureWipe(masterKeyArr.data(), sizeof masterKeyArr);
  return key;
}

const IntMatrix& builtInMasterKeyTable() noexcept { return builtInTable; }

std::optional<IntMatrix> parseMasterKeyTable(std::string_view text, std::string& reason) {
  IntMatrix table{};
  std::size_t count = 0;
  std::size_t pos = 0;
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  const auto skipSpace = [&] {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
  };

  skipSpace();
  while (pos < text.size()) {
    std::int64_t value = 0;
    const char* begin = text.data() + pos;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || (end < text.data() + text.size() && !isSpace(*end) && *end != ',')) {
      reason = "item " + std::to_string(count + 1) +
               (error == std::errc::result_out_of_range ? " is outside the signed 64-bit range"
                                                        : " is not a decimal integer");
      return std::nullopt;
    }
    if (count == n * n) {
      reason = "expected " + std::to_string(n * n) + " integers, got more";
      return std::nullopt;
    }
    table[count / n][count % n] = value;
    ++count;
    pos = static_cast<std::size_t>(end - text.data());
    skipSpace();
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      skipSpace();
      if (pos == text.size()) {
        reason = "a comma ends the list";
        return std::nullopt;
      }
    }
  }
  if (count != n * n) {
    reason = "expected " + std::to_string(n * n) + " integers, got " + std::to_string(count);
    return std::nullopt;
  }
  return table;
}

const std::optional<IntMatrix>& aesMasterKey() {
  static const std::optional<IntMatrix> table = loadTable();
  return table;
}

}  // namespace detail

SecureKeyGenerator::SecureKeyGenerator() noexcept = default;
SecureKeyGenerator::~SecureKeyGenerator() = default;

std::string SecureKeyGenerator::fetchMasterKey() const {
  const std::optional<detail::IntMatrix>& table = detail::aesMasterKey();
  return table ? detail::deriveMasterKey(*table) : std::string();
}

}  // namespace KelmCrypt
