/*
 * Turns vault credentials and a container salt into the two container keys. It also builds the
 * length-prefixed associated data that binds each sealed value to its vault, container, key and
 * type, and makes fresh nonces and salts, credential fingerprints and the XOR-combined key-set
 * digest. deriveContainerKeys runs Quarnel::deriveKey once and splits its result with crypto_kdf
 * into subkeys 1 and 2, stored side by side in one guarded block that ContainerKeys slices. The
 * fingerprint and key-set hashes call ensureSodium before using libsodium.
 */
#include "Tollvane/VaultSealing.h"

#include <sodium.h>

#include <cstdint>
#include <string>

#include "Quarnel/Random.h"

namespace KelmCrypt::Tollvane::Sealing {

namespace {

// The derived master key is handed straight to crypto_kdf as its master key, and each subkey fills
// a keyBytes slot, so the two sizes must agree.
static_assert(crypto_kdf_KEYBYTES == Quarnel::keyBytes);

// crypto_kdf context (exactly eight bytes) and subkey numbers.
constexpr char subkeyContext[crypto_kdf_CONTEXTBYTES + 1] = "KCvault1";
// Changing the context or either number changes every derived key, so containers sealed before
// would no longer authenticate.
constexpr std::uint64_t sealingSubkey = 1;
constexpr std::uint64_t keySetSubkey = 2;

// Distinct leading labels keep key-check and entry associated data apart, even for equal vault and
// container names.
constexpr std::string_view keyCheckLabel = "KelmCrypt vault key check v1";
constexpr std::string_view entryLabel = "KelmCrypt vault entry v1";
constexpr std::string_view keyCheckConstant = "KelmCrypt vault key check";

// Writes an 8-byte big-endian length, then the bytes: "ab" becomes 00 00 00 00 00 00 00 02
// followed by 'a' 'b'.
void appendField(std::vector<unsigned char>& out, std::string_view field) {
  const auto length = static_cast<std::uint64_t>(field.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(length >> shift));
  out.insert(out.end(), field.begin(), field.end());
}

void subkey(const Quarnel::SecretBytes& master, std::uint64_t number, unsigned char* out) {
  crypto_kdf_derive_from_key(out, Quarnel::keyBytes, number, subkeyContext, master.data());
}

}  // namespace

ContainerKeys deriveContainerKeys(const VaultCredentials& credentials, const ContainerSalt& containerSalt,
                                  const Quarnel::Argon2Parameters& argon2) {
  Quarnel::SecretBytes master;
  try {
    master = Quarnel::deriveKey(credentials.algorithm, credentials.password, credentials.salt, containerSalt, argon2);
  } catch (const Quarnel::CryptorError& error) {
    using CryptorCode = Quarnel::CryptorError::Code;
    // Empty passwords and unknown algorithms come from the caller's credentials, so they count as
    // wrong credentials. A bad cost comes from stored parameters, so it counts as corrupt data.
    // Anything else counts as a storage failure.
    switch (error.code()) {
      case CryptorCode::emptyPassword:
        throw VaultError(VaultError::Code::wrongCredentials, "an empty password opens no vault");
      case CryptorCode::unsupportedAlgorithm:
        throw VaultError(VaultError::Code::wrongCredentials, std::string("the credentials name ") + error.what());
      case CryptorCode::unsupportedCost:
        throw VaultError(VaultError::Code::corruptData, std::string("stored key derivation cost: ") + error.what());
      default:
        throw VaultError(VaultError::Code::storage, std::string("key derivation failed: ") + error.what());
    }
  }
  ContainerKeys keys;
  // The sealing key comes first and the key-set key second, which is the order that sealing() and
  // keySet() slice.
  keys.bytes_ = Quarnel::GuardedBytes(2 * Quarnel::keyBytes);
  subkey(master, sealingSubkey, keys.bytes_.data());
  subkey(master, keySetSubkey, keys.bytes_.data() + Quarnel::keyBytes);
  return keys;
}

std::span<const unsigned char> keyCheckText() noexcept { return Quarnel::bytesOf(keyCheckConstant); }

std::vector<unsigned char> keyCheckAssociatedData(std::string_view vaultName, std::string_view container) {
  std::vector<unsigned char> out;
  // Each field adds an 8-byte length prefix, so this reserves exactly the final size.
  out.reserve(3 * sizeof(std::uint64_t) + keyCheckLabel.size() + vaultName.size() + container.size());
  appendField(out, keyCheckLabel);
  appendField(out, vaultName);
  appendField(out, container);
  return out;
}

std::vector<unsigned char> entryAssociatedData(std::string_view vaultName, std::string_view container,
                                               std::string_view key, std::string_view typeName) {
  std::vector<unsigned char> out;
  out.reserve(5 * sizeof(std::uint64_t) + entryLabel.size() + vaultName.size() + container.size() + key.size() +
              typeName.size());
  appendField(out, entryLabel);
  appendField(out, vaultName);
  appendField(out, container);
  appendField(out, key);
  appendField(out, typeName);
  return out;
}

Nonce freshNonce(const Quarnel::Random& random) {
  Nonce nonce{};
  random.fill(nonce);
  return nonce;
}

ContainerSalt freshSalt(const Quarnel::Random& random) {
  ContainerSalt salt{};
  random.fill(salt);
  return salt;
}

Digest credentialFingerprint(CredentialField field, std::string_view value, const ContainerSalt& containerSalt) {
  Quarnel::ensureSodium();
  static constexpr std::string_view label = "KelmCrypt credential fingerprint v1";
  crypto_generichash_state state;
  // The container salt is the BLAKE2b key. The field number byte keeps a password and a salt with
  // the same text from giving the same fingerprint.
  crypto_generichash_init(&state, containerSalt.data(), containerSalt.size(), digestBytes);
  crypto_generichash_update(&state, Quarnel::bytesOf(label).data(), label.size());
  const auto number = static_cast<unsigned char>(field);
  crypto_generichash_update(&state, &number, 1);
  crypto_generichash_update(&state, Quarnel::bytesOf(value).data(), value.size());
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  // The hash state has absorbed the secret value, so it is wiped before returning.
  Quarnel::secureWipe(&state, sizeof state);
  return digest;
}

Digest keyDigest(std::span<const unsigned char> keySetKey, std::string_view key) {
  Quarnel::ensureSodium();
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), Quarnel::bytesOf(key).data(), key.size(), keySetKey.data(),
                     keySetKey.size());
  return digest;
}

// XOR is its own inverse and is order-free: toggling A, then B, then A again leaves exactly B's
// digest, so removing a key undoes adding it.
void toggle(Digest& digest, const Digest& keyDigest) noexcept {
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] ^= keyDigest[i];
}

}  // namespace KelmCrypt::Tollvane::Sealing
