// The inner steps of SecureKeyGenerator (the master-key derivation, the
// salts, the endpoint key), for the class itself and for its tests. Not part
// of the installed interface.
#ifndef KELMCRYPT_SECURE_KEY_GENERATOR_INTERNAL_H
#define KELMCRYPT_SECURE_KEY_GENERATOR_INTERNAL_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Env.h"
#include "Quarnel/Secret.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::detail {

inline constexpr std::size_t masterKeyMatrixSize = 7;
inline constexpr std::size_t masterKeyLength = 26;

using IntMatrix = std::array<std::array<std::int64_t, masterKeyMatrixSize>, masterKeyMatrixSize>;
using CharacterMatrix = std::array<std::array<char32_t, masterKeyMatrixSize>, masterKeyMatrixSize>;

// Cell (r, c) becomes the scalar of table entry (r, c) shifted right
// arithmetically by r + c bits, or U+0000 when that is no Unicode scalar.
CharacterMatrix shiftedCharacterMatrix(const IntMatrix& fromIntMatrix);

// The four rearrangements; each reverses some lines of the matrix in place
// and is its own inverse.
void rotateRightDiagonal(CharacterMatrix& masterKeyArr);  // the anti-diagonal
void rotateLeftDiagonal(CharacterMatrix& masterKeyArr);   // the main diagonal
void rotateColumns(CharacterMatrix& masterKeyArr);        // columns 0, 2 and 5
void rotateRows(CharacterMatrix& masterKeyArr);           // rows 1, 4 and 6

// The first 26 cells in row order (rows 0 to 2, then row 3 up to column 4),
// joined as UTF-8.
Quarnel::SecretString fetcMasterKeyString(const CharacterMatrix& fromCharacterMatrix);

// The whole chain on `table`: convert, the four rearrangements, read out.
Quarnel::SecretString deriveMasterKey(const IntMatrix& table);

// The master key of this process's table (aesMasterKey), empty when that
// table is malformed (logged once, in `env`, by whichever call read it first): what SecureKeyGenerator::fetchMasterKey returns, for
// the library's own use.
Quarnel::SecretString masterKey(const Platform::Env& env);

// The table built into the library.
const IntMatrix& builtInMasterKeyTable() noexcept;

// Parses 49 signed 64-bit decimal integers separated by white space and/or
// single commas. On failure returns nothing and says why in `reason` (never
// quoting the text).
std::optional<IntMatrix> parseMasterKeyTable(std::string_view text, std::string& reason);

// Reads and parses the master-key table in the file at `path`; nothing (and
// why in `reason`) when it cannot be read or is malformed.
std::optional<IntMatrix> readMasterKeyTable(const std::string& path, std::string& reason);

// The table for this process: read once, at first use (which logs in its
// `env`), from the file the
// setting KELMCRYPT_MASTER_KEY_TABLE names, or the built-in one when the
// setting is unset. Nothing when the setting's file is missing or malformed;
// that has then been logged once at critical level.
const std::optional<IntMatrix>& aesMasterKey(const Platform::Env& env);

// ---- Salts, server salt, endpoint key --------------------------------------

// The characters the from-hash salts draw from, in index order. The last
// character of each is never chosen: the modulus is the length less one.
inline constexpr std::string_view serverSaltAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view saltAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t saltLength = 20;
// Added, with 32-bit wrap-around, to a negative server-salt seed; this value
// brings every negative 32-bit seed to a non-negative one.
inline constexpr std::int32_t serverSaltOffset = -2147483647 - 1;

// The install-time parse: an optional "+" or "-", then one or more ASCII
// digits and nothing else, within the signed 64-bit range. Nothing otherwise.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) noexcept;

// Walks the Unicode scalars of `text` (UTF-8; every byte of an invalid
// sequence counts as one non-numeric character), keeps the first ten whose
// Numeric_Type is Decimal, Digit or Numeric, and returns them read as a
// decimal number: 0 when none is kept or any kept one is not an ASCII digit.
// Between 0 and 9999999999.
std::int64_t extractFirst10Digits(std::string_view text) noexcept;

// The setting that names the file holding the hardware UUID, in place of the
// platform's own files.
inline constexpr const char* platformUuidFileSetting = "KELMCRYPT_PLATFORM_UUID_FILE";

// The endpoint key of this process (a failure logged once, in the `env` of
// the first call that met it): the machine binding's
// (MachineBinding.h), the same bytes for every caller once read, valid for
// the life of the process; empty while no binding can be read (logged
// once), and then, when `whyEmpty` is given, the reason is put there (the
// binding's own error, and what to do when there is none at all). Nothing
// may be derived from an empty one. Thread-safe.
std::string_view endpointSpecificKey(const Platform::Env& env, std::string* whyEmpty = nullptr);

// The agent salt of an endpoint key: `generator`'s salt from the key's first
// ten digits (called through the object, so an override takes effect),
// followed by the key itself.
Quarnel::SecretString agentSaltFor(const SecureKeyGenerator& generator, std::string_view endpointKey);

// The common credential: read from the master vault under "Utility", or
// created there when the key holds nothing (see
// KelmVaultManagerAccess::credentialsCreatingIfAbsent). Throws
// Tollvane::VaultError for every other failure.
Tollvane::VaultCredentials getCommonCredential(const Platform::Env& env);

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_SECURE_KEY_GENERATOR_INTERNAL_H
