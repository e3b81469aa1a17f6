// The key generator's file- and UUID-based salts beside their bare parts, in
// one run:
//
//   fetchServerSalt (read the server information file, parse, derive) beside
//     the bare property-list read and lookup, and the bare derivation
//   fetchAgentSalt (endpoint key built once, digits, derivation, append)
//     beside the bare generateSalt, and the bare digit extraction
//
//   fetchMasterKey (the once-read table, then the conversion, the four
//     rearrangements and the read-out) beside the bare chain on the table
//
//   fetchMasterKeySecret beside fetchMasterKey: what a key in guarded memory
//     costs over the same key in a std::string
//   a Secret of 32 bytes made and let go, in guarded and in ordinary memory:
//     the price of a guarded block alone (docs/security.md, "Secrets in
//     memory", says which secrets pay it)
//
// The server salt is read afresh on every call, so its cost is the file read
// and the property-list parse; the derivation should be noise next to it.
// The agent salt reads nothing after the first use, so it should stay within
// a small factor of generateSalt alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "KelmCrypt/SecureKeyGeneratorInternal.h"
#include "Platform/PropertyList.h"
#include "bench/BenchInstallation.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/Secret.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace {

using KelmCrypt::SecureKeyGenerator;
using KelmCrypt::Platform::PropertyListDictionary;

constexpr const char* uuid = KelmCrypt::Bench::BenchInstallation::uuid;

// One installation for the whole run: the endpoint key is read once.
const KelmCrypt::Bench::BenchInstallation& installation() {
  static const KelmCrypt::Bench::BenchInstallation instance;
  return instance;
}

void BM_FetchServerSalt(benchmark::State& state) {
  installation();
  const SecureKeyGenerator generator;
  for (auto _ : state) {
    std::string salt = generator.fetchServerSalt();
    if (salt.size() != 20) state.SkipWithError("no server salt");
    benchmark::DoNotOptimize(salt.data());
  }
}
BENCHMARK(BM_FetchServerSalt);

// Baseline: the property-list read and the lookup that fetchServerSalt cannot
// avoid.
void BM_BarePropertyListReadAndLookup(benchmark::State& state) {
  const std::string& serverInfo = installation().serverInfoPath();
  for (auto _ : state) {
    PropertyListDictionary::Result loaded = PropertyListDictionary::fromFile(serverInfo);
    const auto* dictionary = std::get_if<PropertyListDictionary>(&loaded);
    if (dictionary == nullptr) {
      state.SkipWithError("property list not read");
      break;
    }
    PropertyListDictionary::StringLookup value = dictionary->string("INSTALLTIME");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BarePropertyListReadAndLookup);

void BM_GenerateServerSalt(benchmark::State& state) {
  const SecureKeyGenerator generator;
  std::int64_t hash = 1700000000;
  for (auto _ : state) {
    std::string salt = generator.generateServerSalt(hash++);
    benchmark::DoNotOptimize(salt.data());
  }
}
BENCHMARK(BM_GenerateServerSalt);

void BM_FetchAgentSalt(benchmark::State& state) {
  installation();
  const SecureKeyGenerator generator;
  if (generator.fetchAgentSalt().size() != 20 + std::string_view(uuid).size()) {
    state.SkipWithError("the endpoint key is not the benchmark's UUID");
  }
  for (auto _ : state) {
    std::string salt = generator.fetchAgentSalt();
    benchmark::DoNotOptimize(salt.data());
  }
}
BENCHMARK(BM_FetchAgentSalt);

// Baseline: the derivation that fetchAgentSalt cannot avoid.
void BM_BareGenerateSalt(benchmark::State& state) {
  const SecureKeyGenerator generator;
  std::int64_t hash = 4445440042;
  for (auto _ : state) {
    std::string salt = generator.generateSalt(hash);
    benchmark::DoNotOptimize(salt.data());
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_BareGenerateSalt);

void BM_ExtractFirst10Digits(benchmark::State& state) {
  std::string_view key = uuid;
  for (auto _ : state) {
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(KelmCrypt::detail::extractFirst10Digits(key));
  }
}
BENCHMARK(BM_ExtractFirst10Digits);

void BM_FetchMasterKey(benchmark::State& state) {
  const SecureKeyGenerator generator;
  for (auto _ : state) {
    std::string key = generator.fetchMasterKey();
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_FetchMasterKey);

void BM_BareMasterKeyChain(benchmark::State& state) {
  const KelmCrypt::detail::IntMatrix& table = KelmCrypt::detail::builtInMasterKeyTable();
  for (auto _ : state) {
    const KelmCrypt::Quarnel::SecretString key = KelmCrypt::detail::deriveMasterKey(table);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_BareMasterKeyChain);

void BM_FetchMasterKeySecret(benchmark::State& state) {
  const SecureKeyGenerator generator;
  for (auto _ : state) {
    const KelmCrypt::Secret key = generator.fetchMasterKeySecret();
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_FetchMasterKeySecret);

// Arg 0: guarded, 1: ordinary.
void BM_SecretOf32Bytes(benchmark::State& state) {
  const auto memory = state.range(0) == 0 ? KelmCrypt::Secret::Memory::guarded : KelmCrypt::Secret::Memory::ordinary;
  const std::string key(32, 'k');
  for (auto _ : state) {
    const KelmCrypt::Secret secret(key, memory);
    benchmark::DoNotOptimize(secret.data());
  }
  state.SetLabel(state.range(0) == 0 ? "guarded" : "ordinary");
}
BENCHMARK(BM_SecretOf32Bytes)->Arg(0)->Arg(1);

}  // namespace
