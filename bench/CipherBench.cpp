// The cipher service against its own building blocks, in one run:
//
//   Cryptor round trip (encrypt + decrypt), both algorithms, 32 B to 64 KiB;
//     the first algorithm with its password key in the key cache
//   master-key round trip of 1 KiB through KelmCryptor, warm (the key cache
//     holds the password key) and cold (the cache emptied before each round)
//   bare XChaCha20-Poly1305 seal + open with base64 encode + decode
//   bare key derivations: Argon2id at the default cost, the BLAKE2b derivation
//   Ratio/...: a figure and its floor in alternation within one loop, with
//     their ratio as a counter: the figures to read on a busy machine
//
// Targets:
//   - master-key round trip of 1 KiB, warm, within 2x of the bare AEAD +
//     base64 round trip of 1 KiB (Ratio/MasterKeyWarm): fetching the master
//     key, the cache lookups, the message keys, the random draws and the
//     envelope stay small next to the sealing itself;
//   - master-key round trip, cold, within 1.1x of one bare Argon2id
//     derivation at the default cost (Ratio/MasterKeyCold): sealing derives
//     the password key once, opening finds it in the cache;
//   - blake2b round trip of 1 KiB within 2x of the bare AEAD + base64 round
//     trip of 1 KiB.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Quarnel/Cryptor.h"
#include "Quarnel/KeyCache.h"
#include "Quarnel/Primitives.h"
#include "kelmcrypt/KelmCryptor.h"

#include "bench/BenchSupport.h"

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

// One bare AEAD + base64 round trip of a fixed plain text: what a round trip
// cannot avoid.
class BareAeadBase64 {
 public:
  explicit BareAeadBase64(std::int64_t size)
      : plain_(plainText(size)),
        sealed_(plain_.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES),
        decoded_(sealed_.size()),
        opened_(plain_.size()),
        text_(sodium_base64_ENCODED_LEN(sealed_.size(), sodium_base64_VARIANT_ORIGINAL), '\0') {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    randombytes_buf(key_.data(), key_.size());
    randombytes_buf(nonce_.data(), nonce_.size());
  }

  void round() {
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed_.data(), &sealedLength,
                                               reinterpret_cast<const unsigned char*>(plain_.data()), plain_.size(),
                                               nullptr, 0, nullptr, nonce_.data(), key_.data());
    sodium_bin2base64(text_.data(), text_.size(), sealed_.data(), sealed_.size(), sodium_base64_VARIANT_ORIGINAL);
    std::size_t decodedLength = 0;
    sodium_base642bin(decoded_.data(), decoded_.size(), text_.data(), text_.size() - 1, nullptr, &decodedLength,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    unsigned long long openedLength = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened_.data(), &openedLength, nullptr, decoded_.data(),
                                                   decodedLength, nullptr, 0, nonce_.data(), key_.data()) != 0) {
      throw std::runtime_error("bare round trip failed");
    }
    benchmark::DoNotOptimize(opened_.data());
  }

 private:
  std::string plain_;
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce_{};
  std::vector<unsigned char> sealed_;
  std::vector<unsigned char> decoded_;
  std::vector<unsigned char> opened_;
  std::string text_;
};

void BM_BareAeadBase64RoundTrip(benchmark::State& state) {
  try {
    BareAeadBase64 bare(state.range(0));
    for (auto _ : state) bare.round();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// One derivation at the default cost, straight from libsodium.
void bareArgon2id() {
  constexpr Argon2Parameters cost = Argon2Parameters::defaults();
  std::array<unsigned char, crypto_pwhash_argon2id_SALTBYTES> argonSalt{};
  std::array<unsigned char, 32> key{};
  randombytes_buf(argonSalt.data(), argonSalt.size());
  if (crypto_pwhash_argon2id(key.data(), key.size(), password.data(), password.size(), argonSalt.data(),
                             cost.opsLimit, static_cast<std::size_t>(cost.memLimitKiB) * 1024,
                             crypto_pwhash_argon2id_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("Argon2id could not allocate");
  }
  benchmark::DoNotOptimize(key.data());
}

void BM_BareKdf_Argon2id(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("libsodium did not start");
  try {
    for (auto _ : state) bareArgon2id();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// ---- The master key through the façade ----------------------------------------

std::string required(std::optional<std::string> result) {
  if (!result) throw std::runtime_error("the master-key operation failed");
  return std::move(*result);
}

// One master-key round trip of `plain`, warm: the process's key cache holds
// the password key from the round before.
void masterKeyRoundTrip(const std::string& plain) {
  const KelmCrypt::KelmCryptor& cryptor = KelmCrypt::KelmCryptor::shared();
  std::string opened = required(cryptor.decryptWithMasterKey(required(cryptor.encryptWithMasterKey(plain))));
  if (opened.size() != plain.size()) throw std::runtime_error("round trip lost bytes");
  benchmark::DoNotOptimize(opened.data());
}

// The same, cold: the process's key cache is emptied first, so sealing
// derives the password key (once; opening finds it).
void coldMasterKeyRoundTrip(const std::string& plain) {
  Quarnel::KeyCache::process()->clear();
  masterKeyRoundTrip(plain);
}

void BM_MasterKeyRoundTrip_Warm(benchmark::State& state) {
  const std::string plain = plainText(state.range(0));
  try {
    masterKeyRoundTrip(plain);
    for (auto _ : state) masterKeyRoundTrip(plain);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MasterKeyRoundTrip_Cold(benchmark::State& state) {
  const std::string plain = plainText(state.range(0));
  try {
    for (auto _ : state) coldMasterKeyRoundTrip(plain);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

using KelmCrypt::Bench::figureBesideFloor;

void BM_Ratio_MasterKeyWarm(benchmark::State& state) {
  const std::string plain = plainText(state.range(0));
  std::optional<BareAeadBase64> bare;
  try {
    bare.emplace(state.range(0));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  figureBesideFloor(state, [&] { masterKeyRoundTrip(plain); }, [&] { bare->round(); }, 2.0);
}

void BM_Ratio_MasterKeyCold(benchmark::State& state) {
  const std::string plain = plainText(state.range(0));
  figureBesideFloor(state, [&] { coldMasterKeyRoundTrip(plain); }, bareArgon2id, 1.1);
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
BENCHMARK(BM_CryptorRoundTrip_Argon2id)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_BareAeadBase64RoundTrip)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Kdf_Blake2b);
BENCHMARK(BM_MasterKeyRoundTrip_Warm)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Ratio_MasterKeyWarm)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_MasterKeyRoundTrip_Cold)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareKdf_Argon2id)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ratio_MasterKeyCold)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
