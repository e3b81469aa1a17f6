#include "kelmcrypt/SecureKeyGenerator.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>
#include <variant>
#include <vector>

#include "KelmCrypt/FailureRecord.h"
#include "KelmCrypt/KelmVaultManagerInternal.h"
#include "KelmCrypt/ProcessEnv.h"
#include "KelmCrypt/MachineBinding.h"
#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "KelmCrypt/UnicodeNumeric.h"
#include "Platform/Files.h"
#include "Platform/PropertyList.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "common/Utf8.h"

namespace KelmCrypt {

namespace detail {

namespace {

constexpr std::size_t n = masterKeyMatrixSize;
constexpr std::size_t maxTableFileBytes = std::size_t{64} * 1024;

bool isUnicodeScalar(std::int64_t value) noexcept {
  return value >= 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

void appendUtf8(Quarnel::SecretString& out, char32_t scalar) {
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

// This process's table, or why there is none.
struct LoadedTable {
  std::optional<IntMatrix> table;
  std::string problem;  // when there is no table: the file and what is wrong with it
};

LoadedTable loadTable(const Platform::Env& env) {
  const std::optional<std::string> path = env.setting(tableSetting);
  if (!path) return {builtInTable, {}};

  std::string reason;
  std::optional<IntMatrix> table = readMasterKeyTable(*path, reason);
  if (table) return {table, {}};
  Scrivant::logCritical(
      env,
      [&] {
        return Scrivant::Logger::Message(std::string("Master key table from ") + tableSetting + " (" + *path +
                                         ") is malformed: " + reason + "; master-key operations will fail");
      },
      __FILE__, "aesMasterKey", __LINE__);
  return {std::nullopt, *path + ": " + reason};
}

const LoadedTable& loadedTable(const Platform::Env& env) {
  static const LoadedTable loaded = loadTable(env);
  return loaded;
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

Quarnel::SecretString fetcMasterKeyString(const CharacterMatrix& fromCharacterMatrix) {
  Quarnel::SecretString key;
  key.reserve(masterKeyLength * 4);
  for (std::size_t slot = 0; slot < masterKeyLength; ++slot) {
    appendUtf8(key, fromCharacterMatrix[slot / n][slot % n]);
  }
  return key;
}

Quarnel::SecretString deriveMasterKey(const IntMatrix& table) {
  CharacterMatrix masterKeyArr = shiftedCharacterMatrix(table);
  rotateRightDiagonal(masterKeyArr);
  rotateLeftDiagonal(masterKeyArr);
  rotateColumns(masterKeyArr);
  rotateRows(masterKeyArr);
  Quarnel::SecretString key = fetcMasterKeyString(masterKeyArr);
  Quarnel::secureWipe(masterKeyArr.data(), sizeof masterKeyArr);
  return key;
}

const IntMatrix& builtInMasterKeyTable() noexcept { return builtInTable; }

std::optional<IntMatrix> readMasterKeyTable(const std::string& path, std::string& reason) {
  std::optional<IntMatrix> table;
  bool tooLarge = false;
  if (auto bytes = Platform::readWholeFile(path, maxTableFileBytes, &tooLarge)) {
    const Quarnel::SecretString text = Quarnel::SecretString::adopt(std::move(*bytes));
    table = parseMasterKeyTable(text, reason);
  } else {
    reason = tooLarge ? "the file is larger than " + std::to_string(maxTableFileBytes) + " bytes"
                      : "the file cannot be read";
  }
  return table;
}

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

const std::optional<IntMatrix>& aesMasterKey(const Platform::Env& env) { return loadedTable(env).table; }

Quarnel::SecretString masterKey(const Platform::Env& env) {
  const std::optional<IntMatrix>& table = aesMasterKey(env);
  return table ? deriveMasterKey(*table) : Quarnel::SecretString();
}

}  // namespace detail

SecureKeyGenerator::SecureKeyGenerator() noexcept = default;
SecureKeyGenerator::~SecureKeyGenerator() = default;

namespace {

// The master key of fetchMasterKey and fetchMasterKeySecret, with the
// failure they record.
Quarnel::SecretString masterKeyOf(const SecureKeyGenerator& generator) {
  Quarnel::SecretString key = detail::masterKey(detail::envOf(generator));
  if (key.empty()) {
    detail::recordFailure(FailureCode::masterKeyUnavailable,
                          std::string("the master-key table that ") + detail::tableSetting + " names is unusable (" +
                              detail::loadedTable(detail::envOf(generator)).problem + "); there is no master key");
  }
  return key;
}

}  // namespace

std::string SecureKeyGenerator::fetchMasterKey() const {
  detail::OperationScope scope;
  return scope.finish(masterKeyOf(*this).toString());
}

Secret SecureKeyGenerator::fetchMasterKeySecret() const {
  detail::OperationScope scope;
  return scope.finish(Secret(masterKeyOf(*this).view(), Secret::Memory::guarded));
}

}  // namespace KelmCrypt

// ---- Salts, server salt, endpoint key and agent salt ------------------------

namespace KelmCrypt {

namespace detail {

namespace {

static_assert(serverSaltAlphabet.size() == 52 && saltAlphabet.size() == 62);

// The next scalar of `text` at `pos`, advancing `pos`. Nothing for a byte
// that does not start a well-formed UTF-8 sequence (common/Utf8.h: overlong
// forms, surrogates and values above U+10FFFF included); only that byte is
// consumed, so each byte of a broken sequence counts as one character.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& pos) noexcept {
  const std::optional<Utf8::Sequence> sequence = Utf8::decode(text, pos);
  if (!sequence) {
    ++pos;
    return std::nullopt;
  }
  pos += sequence->length;
  return sequence->scalar;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered unsigned: -2^63 is in range, +2^63 is not.
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t limit = negative ? maxPositive + 1 : maxPositive;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // Conversions to a signed type are modular since C++20, so 0 - 2^63
  // computed unsigned comes out as the minimum.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t extractFirst10Digits(std::string_view text) noexcept {
  constexpr std::size_t maxKept = 10;
  std::array<char, maxKept> kept{};
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < maxKept;) {
    const std::optional<char32_t> scalar = nextScalar(text, pos);
    if (!scalar) continue;
    // UUIDs are ASCII, whose only numeric characters are the digits: the
    // table search is for the rest.
    const bool numeric = *scalar < 0x80 ? (*scalar >= U'0' && *scalar <= U'9') : hasNumericType(*scalar);
    if (!numeric) continue;
    // A kept character other than an ASCII digit makes the whole number
    // unreadable, so there is no need to look further.
    if (*scalar < U'0' || *scalar > U'9') return 0;
    kept[count++] = static_cast<char>(*scalar);
  }
  if (count == 0) return 0;
  return parseDecimalInteger(std::string_view(kept.data(), count)).value_or(0);
}

std::string_view endpointSpecificKey(const Platform::Env& env, std::string* whyEmpty) {
  try {
    return machineBinding(env, false).endpointKey.view();
  } catch (const BindingUnreadable& error) {
    if (whyEmpty != nullptr) {
      *whyEmpty = error.what();
      // The binding secret is made only with a master vault that is made.
      if (error.nothingThere()) *whyEmpty += "; it is made with the first master vault: open a vault first";
    }
    // Once per process: the two entries keep the texts, function and lines
    // that monitoring of the agent already matches on. Vault openings fail
    // with the reason (VaultError bindingUnreadable) rather than use this.
    static std::once_flag logged;
    std::call_once(logged, [&] {
      if (error.nothingThere()) {
        Scrivant::logError(
            env,
            [] { return Scrivant::Logger::Message::stringLiteral("Error fetching endpoint Specific Key provider"); },
            __FILE__, "SecureKeyGenerator", 207);
      } else {
        Scrivant::logError(
            env, [] { return Scrivant::Logger::Message::stringLiteral("Error fetching endpoint Specific Key"); },
            __FILE__, "SecureKeyGenerator", 216);
      }
    });
    return {};
  }
}

}  // namespace detail

std::string SecureKeyGenerator::fetchServerSalt() const {
  detail::OperationScope scope;
  const Platform::Env& env = detail::envOf(*this);
  const std::string path = detail::dataPath(env) + "/serverinfo.plist";
  Platform::PropertyListDictionary::Result loaded = Platform::PropertyListDictionary::fromFile(path);
  std::optional<std::string> installTime;
  // Why there is no install time, for the failure's description (the log
  // entries keep their fixed texts).
  std::string problem;
  if (const auto* dictionary = std::get_if<Platform::PropertyListDictionary>(&loaded)) {
    Platform::PropertyListDictionary::StringLookup lookup = dictionary->string("INSTALLTIME");
    if (auto* text = std::get_if<std::string>(&lookup)) {
      installTime = std::move(*text);
    } else {
      problem = std::holds_alternative<Platform::PropertyListDictionary::Absent>(lookup)
                    ? "no INSTALLTIME in it"
                    : "its INSTALLTIME is not a string";
    }
  } else {
    problem = std::string(Platform::describe(std::get<Platform::PropertyListError>(loaded)));
  }
  // The texts, functions and lines of both entries are the ones monitoring
  // of the agent already matches on.
  if (!installTime) {
    Scrivant::logError(
        env, [] { return Scrivant::Logger::Message::stringLiteral("Unable to load plist as NSDictionary"); },
        __FILE__, "fetchServerSalt()", 110);
    detail::recordFailure(FailureCode::serverInfoUnavailable,
                          "no server salt: the server information file " + path + ": " + problem);
    return scope.finish(std::string());
  }
  const std::optional<std::int64_t> value = detail::parseDecimalInteger(*installTime);
  if (!value) {
    Scrivant::logCritical(
        env, [] { return Scrivant::Logger::Message::stringLiteral("Empty saltkey. Returning empty salt"); }, __FILE__,
        "fetchServerSalt()", 105);
    detail::recordFailure(FailureCode::serverInfoUnavailable,
                          "no server salt: the server information file " + path +
                              ": its INSTALLTIME is not a decimal integer");
    return scope.finish(std::string());
  }
  return scope.finish(generateServerSalt(*value));
}

std::string SecureKeyGenerator::generateServerSalt(std::int64_t hash) const {
  constexpr std::string_view alphabet = detail::serverSaltAlphabet;
  constexpr std::uint32_t modulus = alphabet.size() - 1;
  // All arithmetic is unsigned so that it wraps instead of overflowing; the
  // int32 views of the seed are modular conversions (C++20). Taking the low
  // 32 bits is the seed of a hash outside the 32-bit range.
  auto s = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash));
  constexpr auto offset = static_cast<std::uint32_t>(detail::serverSaltOffset);
  std::string salt;
  salt.reserve(detail::saltLength);
  for (std::size_t round = 0; round < detail::saltLength; ++round) {
    const auto seed = static_cast<std::int32_t>(s);
    // With the offset -2^31 a negative seed lands in 0 ... 2^31 - 1.
    const std::uint32_t v = seed >= 0 ? s : s + offset;
    salt.push_back(alphabet[v % modulus]);
    s += static_cast<std::uint32_t>(seed / 10);
  }
  return salt;
}

std::string SecureKeyGenerator::generateSalt(std::int64_t hash) const {
  constexpr std::string_view alphabet = detail::saltAlphabet;
  constexpr auto modulus = static_cast<std::int64_t>(alphabet.size() - 1);
  // The seed lives in an unsigned integer so that the updates wrap instead of
  // overflowing; its signed view is a modular conversion (C++20).
  auto s = static_cast<std::uint64_t>(hash);
  std::string salt;
  salt.reserve(detail::saltLength);
  for (std::size_t round = 0; round < detail::saltLength; ++round) {
    const auto seed = static_cast<std::int64_t>(s);
    std::int64_t index = seed % modulus;
    if (index < 0) index += modulus;
    salt.push_back(alphabet[static_cast<std::size_t>(index)]);
    s += static_cast<std::uint64_t>(seed / 10);
  }
  return salt;
}

std::string SecureKeyGenerator::generateNewSalt() const {
  // The system clock counts whole units since the Unix epoch in an integer;
  // duration_cast truncates toward zero, and whole seconds always fit.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(detail::envOf(*this).now().time_since_epoch());
  return generateSalt(static_cast<std::int64_t>(seconds.count()));
}

std::string SecureKeyGenerator::generateNewKey() const {
  return detail::envOf(*this).random().generateSecureRandomString(32);
}

std::string SecureKeyGenerator::fetchAgentSalt() const {
  detail::OperationScope scope;
  std::string why;
  const std::string_view endpointKey = detail::endpointSpecificKey(detail::envOf(*this), &why);
  if (endpointKey.empty()) {
    // Nothing is derived from an empty endpoint key (docs/key-chain.md, "Master
    // credentials and the machine binding"): its salt would be the same on
    // every machine without a binding.
    detail::recordFailure(FailureCode::bindingUnreadable, "no agent salt: " + why);
    return scope.finish(std::string());
  }
  return scope.finish(detail::agentSaltFor(*this, endpointKey).toString());
}

std::string SecureKeyGenerator::describeMachineBinding() {
  try {
    const detail::MachineBinding& binding = detail::machineBinding(Platform::Env::processDefault(), false);
    return std::string(detail::describe(binding.source)) + " " + binding.path;
  } catch (const detail::BindingUnreadable& error) {
    return error.what();
  }
}

bool SecureKeyGenerator::isGuardedMemoryLocked() noexcept {
  try {
    const Quarnel::GuardedBytes probe(1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return Quarnel::GuardedAllocator::sodiumBlocksLocked();
}

Quarnel::SecretString detail::agentSaltFor(const SecureKeyGenerator& generator, std::string_view endpointKey) {
  Quarnel::SecretString salt = Quarnel::SecretString::adopt(generator.generateSalt(extractFirst10Digits(endpointKey)));
  salt.append(endpointKey);
  return salt;
}

// ---- Agent key --------------------------------------------------------------

namespace detail {

Tollvane::VaultCredentials getCommonCredential(const Platform::Env& env) {
  const std::unique_ptr<KelmVaultManager> master =
      KelmVaultManagerAccess::openMaster(env, Platform::Creation::createMissing);
  return KelmVaultManagerAccess::credentialsCreatingIfAbsent(*master, "Utility");
}

}  // namespace detail

std::string SecureKeyGenerator::fetchAgentKey() const {
  detail::OperationScope scope;
  const Platform::Env& env = detail::envOf(*this);
  try {
    const Tollvane::VaultCredentials credential = detail::getCommonCredential(env);
    return scope.finish(credential.password.toString());
  } catch (...) {
    const std::string reason = detail::failureOfCurrentException().description;
    Scrivant::logError(
        env, [&] { return Scrivant::Logger::Message("Error fetching Common Credential - " + reason); }, __FILE__,
        "fetchAgentKey()", 158);
    detail::recordCurrentException("the agent key (the common credential of the master vault) cannot be had: ");
    return scope.finish(std::string());
  }
}

// The std::string forms through the object (an override takes effect), each
// taken over at once: adopt wipes the string it copied.
Secret SecureKeyGenerator::fetchServerSaltSecret() const { return Secret::adopt(fetchServerSalt()); }

Secret SecureKeyGenerator::fetchAgentSaltSecret() const { return Secret::adopt(fetchAgentSalt()); }

Secret SecureKeyGenerator::fetchAgentKeySecret() const { return Secret::adopt(fetchAgentKey()); }

Secret SecureKeyGenerator::generateNewKeySecret() const { return Secret::adopt(generateNewKey()); }

}  // namespace KelmCrypt
