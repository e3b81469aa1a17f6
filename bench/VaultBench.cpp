// The vault store beside its baseline, in the same run:
//   Baseline_OpenSelectAeadOpen  bare SQLite open + point SELECT of the sealed
//                                row + the bare aeadOpen, on a file of the same
//                                shape (same table, same rows, same journal mode)
//   Vault_OpenRetrieve           VaultManager::open + retrieveValue
// and the other operations: open alone, store (with its baseline: a bare
// sealed UPDATE in one transaction), retrieveKeys, and re-keying containers
// of growing size (items per second staying flat means linear).
//
// Coordination/Store and Coordination/Open weigh what keeps writers,
// openings and rotations in step (docs/vault-store.md, "Concurrency and
// locking") against the operation it guards, in alternation within one
// loop: the checks a store makes inside its transaction (the directory's
// busy flag, the file still at its path), and those an opening makes (the
// directory's busy flag and generation). Counters: seconds per round of
// each, and "added", the checks' share of the operation without them
// (targets: 0.25 for the store, 0.05 for the opening). The opening's
// identity_s is the look at the path that finds the opened vault directory
// again (one stat): not coordination but the check that a directory put in
// its place is never used through the old one; shown beside it because a
// warm opening is short enough for it to weigh.
//
// Files go to the system's temporary directory (TMPDIR): on a RAM-backed one
// the figures leave out the disk's flush time, on a real disk they include it.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Env.h"
#include "Pellarium/Database.h"
#include "Quarnel/Primitives.h"
#include "Quarnel/Random.h"
#include "Tollvane/DirectoryLock.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "Tollvane/VaultSealing.h"

#include "bench/BaselineVaultFile.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using KelmCrypt::Quarnel::CipherAlgorithm;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultDetails;
using KelmCrypt::Tollvane::VaultManager;

using KelmCrypt::Bench::BaselineFile;
using KelmCrypt::Bench::BenchDirectory;
using KelmCrypt::Bench::check;
using KelmCrypt::Bench::fillerEntries;
using KelmCrypt::Bench::valueOfSize;

VaultCredentials credentials(std::string password = "Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe") {
  return {std::move(password), "x8Fh2kLq", CipherAlgorithm::blake2b};
}

VaultDetails details(const fs::path& location, VaultCredentials with = credentials()) {
  return {location.string(), "Agent", "Security", std::move(with)};
}

void makeVault(const fs::path& location, std::size_t valueSize) {
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details(location));
  for (int i = 0; i < fillerEntries; ++i) vault->store(valueOfSize(valueSize), "filler " + std::to_string(i));
  vault->store(valueOfSize(valueSize), "target");
}

void Baseline_OpenSelectAeadOpen(benchmark::State& state) {
  const BenchDirectory directory;
  const auto size = static_cast<std::size_t>(state.range(0));
  const BaselineFile file(directory.path() / "baseline", size);
  for (auto _ : state) {
    std::string value = file.read();
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Vault_OpenRetrieve(benchmark::State& state) {
  const BenchDirectory directory;
  const auto size = static_cast<std::size_t>(state.range(0));
  makeVault(directory.path() / "vault", size);
  const VaultDetails opening = details(directory.path() / "vault");
  for (auto _ : state) {
    std::string value = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->retrieveValue("target");
    benchmark::DoNotOptimize(value.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Vault_Open(benchmark::State& state) {
  const BenchDirectory directory;
  makeVault(directory.path() / "vault", 32);
  const VaultDetails opening = details(directory.path() / "vault");
  for (auto _ : state) {
    auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening);
    benchmark::DoNotOptimize(vault.get());
  }
}

// The person-password algorithm, for scale: its cost is Argon2id's.
void Vault_OpenArgon2id(benchmark::State& state) {
  const BenchDirectory directory;
  const VaultDetails opening = details(directory.path() / "vault", {"a person's password", "salt", CipherAlgorithm::argon2id});
  VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->store("value", "target");
  for (auto _ : state) {
    std::string value = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->retrieveValue("target");
    benchmark::DoNotOptimize(value.data());
  }
}

// Replacing the value of an existing key: the bare sealed UPDATE, and the
// store with its transaction, its re-keying guard and its prepared statements.
void Baseline_SealedUpdate(benchmark::State& state) {
  const BenchDirectory directory;
  const auto size = static_cast<std::size_t>(state.range(0));
  BaselineFile file(directory.path() / "baseline", size);
  const std::string value = valueOfSize(size);
  for (int i = 0; i < 100; ++i) file.insert("key " + std::to_string(i), value);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db, "pragma");
  sqlite3_stmt* statement = BaselineFile::prepareUpdate(db);
  int i = 0;
  for (auto _ : state) file.writeWith(db, statement, "key " + std::to_string(i++ % 100), value);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Vault_Store(benchmark::State& state) {
  const BenchDirectory directory;
  const auto size = static_cast<std::size_t>(state.range(0));
  makeVault(directory.path() / "vault", size);
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details(directory.path() / "vault"));
  const std::string value = valueOfSize(size);
  for (int i = 0; i < 100; ++i) vault->store(value, "key " + std::to_string(i));
  int i = 0;
  for (auto _ : state) vault->store(value, "key " + std::to_string(i++ % 100));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

using Clock = std::chrono::steady_clock;

void reportCoordination(benchmark::State& state, Clock::duration operation, Clock::duration checks) {
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["operation_s"] = benchmark::Counter(seconds(operation), benchmark::Counter::kAvgIterations);
  state.counters["checks_s"] = benchmark::Counter(seconds(checks), benchmark::Counter::kAvgIterations);
  const double without = seconds(operation) - seconds(checks);
  state.counters["added"] = without > 0 ? seconds(checks) / without : 0;
}

void Coordination_Store(benchmark::State& state) {
  const BenchDirectory directory;
  makeVault(directory.path() / "vault", 1024);
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details(directory.path() / "vault"));
  const auto opened = KelmCrypt::Tollvane::VaultDirectory::open(KelmCrypt::Platform::Env::processDefault(), (directory.path() / "vault").string(),
                                                                  KelmCrypt::Platform::Creation::existingOnly);
  const KelmCrypt::Pellarium::Database file((directory.path() / "vault" / "Agent").string());
  const std::string value = valueOfSize(1024);
  Clock::duration storeTime{};
  Clock::duration checksTime{};
  int i = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    vault->store(value, "key " + std::to_string(i++ % 100));
    const auto stored = Clock::now();
    KelmCrypt::Tollvane::DirectoryLock& lock = opened->lock();
    benchmark::DoNotOptimize(lock.busy() && !lock.heldExclusivelyByThisThread());
    benchmark::DoNotOptimize(file.fileHasMoved());
    const auto checked = Clock::now();
    storeTime += stored - started;
    checksTime += checked - stored;
  }
  reportCoordination(state, storeTime, checksTime);
}

void Coordination_Open(benchmark::State& state) {
  const BenchDirectory directory;
  makeVault(directory.path() / "vault", 32);
  const VaultDetails opening = details(directory.path() / "vault");
  const auto opened = KelmCrypt::Tollvane::VaultDirectory::open(KelmCrypt::Platform::Env::processDefault(), opening.location,
                                                                KelmCrypt::Platform::Creation::existingOnly);
  Clock::duration openTime{};
  Clock::duration checksTime{};
  Clock::duration identityTime{};
  for (auto _ : state) {
    const auto started = Clock::now();
    auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening);
    benchmark::DoNotOptimize(vault.get());
    const auto openedAt = Clock::now();
    KelmCrypt::Tollvane::DirectoryLock& lock = opened->lock();
    benchmark::DoNotOptimize(lock.busy() && !lock.heldByThisThread());
    benchmark::DoNotOptimize(opened->generation());
    const auto checked = Clock::now();
    const auto found = KelmCrypt::Tollvane::VaultDirectory::open(KelmCrypt::Platform::Env::processDefault(), opening.location,
                                                                  KelmCrypt::Platform::Creation::existingOnly);
    benchmark::DoNotOptimize(found.get());
    const auto identified = Clock::now();
    openTime += openedAt - started;
    checksTime += checked - openedAt;
    identityTime += identified - checked;
  }
  reportCoordination(state, openTime, checksTime);
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["identity_s"] = benchmark::Counter(seconds(identityTime), benchmark::Counter::kAvgIterations);
}

void Vault_RetrieveKeys(benchmark::State& state) {
  const BenchDirectory directory;
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details(directory.path() / "vault"));
  for (std::int64_t i = 0; i < state.range(0); ++i) vault->store("v", "key " + std::to_string(i));
  for (auto _ : state) {
    auto keys = vault->retrieveKeys();
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One iteration re-keys the whole container (to and fro between two sets of
// credentials). Entries are 100-byte values.
void Vault_RotateContainer(benchmark::State& state) {
  const BenchDirectory directory;
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details(directory.path() / "vault"));
  const std::string value = valueOfSize(100);
  for (std::int64_t i = 0; i < state.range(0); ++i) vault->store(value, "key " + std::to_string(i));
  const std::array<VaultCredentials, 2> alternating = {credentials("Pq8wE3rT6yU1iO4pA7sD0fG2hJ5kL9zX"),
                                                       credentials()};
  std::size_t turn = 0;
  for (auto _ : state) vault->rotateVaultKays(alternating[turn++ % 2]);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}

}  // namespace

BENCHMARK(Baseline_OpenSelectAeadOpen)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Vault_OpenRetrieve)->Arg(32)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(Vault_Open);
BENCHMARK(Vault_OpenArgon2id)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Baseline_SealedUpdate)->Arg(32)->Arg(1024);
BENCHMARK(Vault_Store)->Arg(32)->Arg(1024);
BENCHMARK(Coordination_Store);
BENCHMARK(Coordination_Open);
BENCHMARK(Vault_RetrieveKeys)->Arg(100)->Arg(10'000);
BENCHMARK(Vault_RotateContainer)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
