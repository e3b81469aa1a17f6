// The cipher service against its own building blocks, in one run:
//
//   Cryptor round trip (encrypt + decrypt), both algorithms, 32 B to 64 KiB
//   bare XChaCha20-Poly1305 seal + open with base64 encode + decode
//   bare key derivations: Argon2id at the default cost, the BLAKE2b derivation
//
// Targets:
//   - blake2b round trip of 1 KiB within 2x of the bare AEAD + base64 round
//     trip of 1 KiB: the envelope, two derivations and the random draw must
//     stay small next to the sealing itself;
//   - argon2id round trip within 1.1x of twice the bare Argon2id derivation
//     (a round trip derives the key twice, once to seal and once to open), so
//     everything but the deliberate cost stays under a tenth of it.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"

namespace {

using KelmCrypt::Quarnel::Argon2Parameters;
using KelmCrypt::Quarnel::CipherAlgorithm;
using KelmCrypt::Quarnel::SodiumCryptor;
namespace Quarnel = KelmCrypt::Quarnel;

constexpr std::string_view password = "correct horse battery staple";
constexpr std::string_view salt = "pepper";

std::string plainText(std::int64_t size) {
  std::string text(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

void cryptorRoundTrip(benchmark::State& state, CipherAlgorithm algorithm) {
  const SodiumCryptor cryptor;  // the default cost
  const std::string plain = plainText(state.range(0));
  for (auto _ : state) {
    const std::string text = cryptor.encrypt(plain, password, salt, algorithm);
    std::string opened = cryptor.decrypt(text, password, salt, algorithm);
    benchmark::DoNotOptimize(opened.data());
    if (opened.size() != plain.size()) state.SkipWithError("round trip lost bytes");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_CryptorRoundTrip_Blake2b(benchmark::State& state) { cryptorRoundTrip(state, CipherAlgorithm::blake2b); }
void BM_CryptorRoundTrip_Argon2id(benchmark::State& state) { cryptorRoundTrip(state, CipherAlgorithm::argon2id); }

// The baseline of the blake2b target: what the round trip cannot avoid.
void BM_BareAeadBase64RoundTrip(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  const std::string plain = plainText(state.range(0));
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key{};
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
  randombytes_buf(key.data(), key.size());
  randombytes_buf(nonce.data(), nonce.size());
  const auto* plainBytes = reinterpret_cast<const unsigned char*>(plain.data());
  std::vector<unsigned char> sealed(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  std::vector<unsigned char> decoded(sealed.size());
  std::vector<unsigned char> opened(plain.size());
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  for (auto _ : state) {
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedLength, plainBytes, plain.size(), nullptr, 0,
                                               nullptr, nonce.data(), key.data());
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    std::size_t decodedLength = 0;
    sodium_base642bin(decoded.data(), decoded.size(), text.data(), text.size() - 1, nullptr, &decodedLength, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    unsigned long long openedLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &openedLength, nullptr, decoded.data(),
                                                   decodedLength, nullptr, 0, nonce.data(), key.data()) != 0) {
      state.SkipWithError("bare round trip failed");
    }
    benchmark::DoNotOptimize(opened.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The baseline of the argon2id target: one derivation at the default cost,
// straight from libsodium.
void BM_BareKdf_Argon2id(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  constexpr Argon2Parameters cost = Argon2Parameters::defaults();
  std::array<unsigned char, crypto_pwhash_argon2id_SALTBYTES> argonSalt{};
  std::array<unsigned char, 32> key{};
  randombytes_buf(argonSalt.data(), argonSalt.size());
  for (auto _ : state) {
    if (crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), argonSalt.data(),
                               cost.opsLimit, static_cast<std::size_t>(cost.memLimitKiB) * 1024,
                               crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
      state.SkipWithError("Argon2id could not allocate");
    }
    benchmark::DoNotOptimize(key.data());
  }
}

// The BLAKE2b derivation as the cipher runs it (two BLAKE2b calls).
void BM_Kdf_Blake2b(benchmark::State& state) {
  std::array<unsigned char, Quarnel::messageSaltBytes> messageSalt{};
  for (auto _ : state) {
    auto key = Quarnel::deriveKey(CipherAlgorithm::blake2b, password, salt, messageSalt);
    benchmark::DoNotOptimize(key.data());
  }
}

BENCHMARK(BM_CryptorRoundTrip_Blake2b)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_BareAeadBase64RoundTrip)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Kdf_Blake2b);
BENCHMARK(BM_CryptorRoundTrip_Argon2id)->Arg(32)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareKdf_Argon2id)->Unit(benchmark::kMillisecond);

}  // namespace
