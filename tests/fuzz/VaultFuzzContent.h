// What the vault fuzz target's seed vaults hold, shared by the target and by
// the program that writes the seeds (vault_fuzz_seed).
#ifndef KELMCRYPT_TESTS_FUZZ_VAULT_FUZZ_CONTENT_H
#define KELMCRYPT_TESTS_FUZZ_VAULT_FUZZ_CONTENT_H

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Env.h"
#include "Platform/FileManager.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Random.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/VaultTypes.h"

namespace KelmCrypt::Fuzz::VaultContent {

using namespace std::string_view_literals;

// The vault file the target writes its input to, and what it opens there.
// Keyed BLAKE2b credentials: opening costs microseconds, and a file cannot
// make the target pay for an Argon2id derivation it names.
inline constexpr std::string_view vaultName = "fuzz-vault";
inline constexpr std::string_view container = "Fuzz";
inline constexpr std::string_view otherContainer = "Other";  // in the same file, so rows can be moved between them

inline Tollvane::VaultCredentials credentials() {
  return {"fuzz vault password", "fuzz vault salt", Quarnel::CipherAlgorithm::blake2b};
}
inline Tollvane::VaultCredentials storedCredentials() {
  return {"module password", "module salt", Quarnel::CipherAlgorithm::argon2id};
}

// Keys of `container` holding strings, with their values.
struct Entry {
  std::string_view key;
  std::string_view value;
};
inline constexpr Entry stringEntries[] = {
    {"alpha"sv, "value of alpha"sv},
    {"beta"sv, ""sv},
    {"odd\tkey\0"sv, "value\0with NUL\n"sv},
};
// The key of `container` holding storedCredentials().
inline constexpr std::string_view credentialsKey = "credentials";
// A key no seed holds.
inline constexpr std::string_view absentKey = "absent";
// What `otherContainer` holds under "alpha".
inline constexpr std::string_view otherAlpha = "value of alpha in the other container";

// The many-entries seed adds filler-000 ... filler-(n-1), so that the
// container's table spans several pages.
inline constexpr std::size_t fillerCount = 200;
inline std::string fillerKey(std::size_t index) {
  char key[32];
  std::snprintf(key, sizeof key, "filler-%03zu", index);
  return key;
}
inline std::string fillerValue(std::size_t index) {
  return "filler value " + std::to_string(index) + std::string(index % 97, '.');
}

// The string a seed may hold under `key` of `container`; nothing for a key
// that holds no string in any seed.
inline std::optional<std::string> expectedString(std::string_view key) {
  for (const Entry& entry : stringEntries) {
    if (entry.key == key) return std::string(entry.value);
  }
  if (key.size() == 10 && key.starts_with("filler-")) {
    std::size_t index = 0;
    for (const char c : key.substr(7)) {
      if (c < '0' || c > '9') return std::nullopt;
      index = index * 10 + static_cast<std::size_t>(c - '0');
    }
    if (index < fillerCount && fillerKey(index) == key) return fillerValue(index);
  }
  return std::nullopt;
}

// The Env the target and its seeds open vaults in, made of the components'
// real parts alone (these programs do not link the façade): the real file
// system, generator and SQLite store; diagnostics go to `sink` (nullptr:
// nowhere). No base path is ever asked for.
inline Platform::Env makeEnv(std::shared_ptr<Scrivant::LogSink> sink) {
  auto random = std::make_shared<const Quarnel::Random>();
  return Platform::Env({.files = std::make_shared<Platform::FileManager>(),
                        .random = random,
                        .cipher = std::make_shared<const Quarnel::SodiumCryptor>(
                            Quarnel::SodiumCryptor::Options{.random = random}),
                        .sink = std::move(sink),
                        .vaults = Tollvane::sqliteVaultStore(),
                        .clock = Platform::Env::systemClock(),
                        .monotonic = Platform::Env::steadyClock(),
                        .settings = Platform::Env::processSettings(),
                        .basePath = [] { return std::string(); }});
}

}  // namespace KelmCrypt::Fuzz::VaultContent

#endif  // KELMCRYPT_TESTS_FUZZ_VAULT_FUZZ_CONTENT_H
