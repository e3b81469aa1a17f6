// The known values of the vault directory in tests/data/vault
// (MANIFEST.md there): what its generator stores, and what the known-answer
// test reads back. One list, so that the two cannot disagree.
#ifndef KELMCRYPT_TESTS_VAULT_KNOWN_ANSWERS_H
#define KELMCRYPT_TESTS_VAULT_KNOWN_ANSWERS_H

#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Testing::VaultKnownAnswers {

using namespace std::string_literals;

// Settings the directory was made under, relative to tests/data/vault.
inline constexpr std::string_view masterKeyTableFile = "master-key-table";
inline constexpr std::string_view uuidFile = "uuid";
// The agent installation (the base path), relative to tests/data/vault.
inline constexpr std::string_view baseDirectory = "base";

struct Entry {
  std::string container;
  std::string key;
  std::string value;
};

// Every string value of module "Agent", by container and key.
inline std::vector<Entry> agentEntries() {
  std::string patterned(3000, '\0');
  for (std::size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return {
      {"Security", "ApprovalKey", "approval key 1a2b3c4d5e6f"},
      {"Security", "DynamicKey", "dynamic key \xE2\x9C\x93 f00dface"},
      {"Security", "bytes\0key"s, "\0\x01\x7F\x80\xFE\xFF all bytes"s},
      {"Security", "", "the empty key"},
      {"Security", "long", patterned},
      {"KeyShare", "Tools", "module password of Tools"},
      {"KeyShare", "ApprovalKey", "same key, other container"},
  };
}

// A credentials value stored with store(VaultCredentials, key) in container
// "KeyShare" of module "Agent", under this key.
inline constexpr std::string_view credentialsKey = "Credentials";
inline constexpr std::string_view credentialsPassword = "credentials password";
inline constexpr std::string_view credentialsSalt = "credentials salt";

}  // namespace KelmCrypt::Testing::VaultKnownAnswers

#endif  // KELMCRYPT_TESTS_VAULT_KNOWN_ANSWERS_H
