// The two cipher algorithms of the cipher service.
#ifndef KELMCRYPT_CIPHER_ALGORITHM_H
#define KELMCRYPT_CIPHER_ALGORITHM_H

#include <cstdint>

namespace KelmCrypt::Quarnel {

// Both algorithms seal with XChaCha20-Poly1305 under a fresh random salt and
// nonce per message; they differ in how the password and salt become the key.
// docs/cipher-text-format.md ("Key derivations") gives the exact derivations.
enum class CipherAlgorithm : std::int64_t {
  // Argon2id over the password: for passwords that people choose. Slow on
  // purpose; its cost parameters travel in the cipher text.
  argon2id = 0,
  // Keyed BLAKE2b: for machine-generated, high-entropy keys (vault
  // credentials, the agent key). Costs microseconds.
  blake2b = 1,
};

}  // namespace KelmCrypt::Quarnel

#endif  // KELMCRYPT_CIPHER_ALGORITHM_H
