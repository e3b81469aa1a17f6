// Rotation of every vault beside its floor, in the same run:
//   Floor_CopyAndRekey  copying the vault directory aside (its bytes, flushed)
//                       and removing the copy, plus opening every container
//                       through the vault store and re-keying it: the work a
//                       rotation cannot avoid
//   Rotation            KelmVaultManager::rotateVaultKeys over a vault
//                       directory of the same shape (backup, records, rows,
//                       the master vault's reads and writes, the commit)
// Sizes: 20 modules x 3 containers x 100 / 300 / 1,000 entries of 100 bytes;
// entries per second staying flat as the size grows means linear.
//
// Files go to the system's temporary directory (TMPDIR): on a RAM-backed one
// the figures leave out the disk's flush time, on a real disk they include
// it (and filling the largest size takes minutes there).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Env.h"
#include "Platform/FileManager.h"
#include "Platform/TrustedFiles.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"

#include "bench/BenchInstallation.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using KelmCrypt::KelmAgent;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::Quarnel::CipherAlgorithm;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultManager;

constexpr int modules = 20;
const std::vector<std::string> containers = {"One", "Two", "Three"};

using KelmCrypt::Bench::BenchDirectory;

std::string moduleName(int index) { return "Module" + std::to_string(index); }

std::string value(int index) {
  std::string text = "value " + std::to_string(index) + " ";
  text.resize(100, 'x');
  return text;
}

// Two vault directories of the same shape for one size: an agent
// installation whose vaults the library rotates, and a directory of plain
// containers under two fixed credentials for the floor.
struct Installation {
  explicit Installation(int entries) {
    KelmCrypt::Bench::useFixedMachineBinding(agent.path(), KelmCrypt::Bench::BenchInstallation::uuid);
    KelmAgent::setBasePath(agent.path().string());
    for (int m = 0; m < modules; ++m) {
      for (const std::string& container : containers) {
        KelmVaultManager vault(moduleName(m), container);
        for (int i = 0; i < entries; ++i) vault.store(value(i), "key " + std::to_string(i));
        const auto plain = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), {floor.string(), moduleName(m), container, credentials[0]});
        for (int i = 0; i < entries; ++i) plain->store(value(i), "key " + std::to_string(i));
      }
    }
  }

  BenchDirectory agent;
  BenchDirectory scratch;
  fs::path floor = scratch.path() / "vault";
  VaultCredentials credentials[2] = {{"Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe", "x8Fh2kLq", CipherAlgorithm::blake2b},
                                     {"Pd4e9Ls2Qw7Rt1Yu6Io3Pa8Sd5Fg0HjK", "y7Ge3jMp", CipherAlgorithm::blake2b}};
  int floorTurn = 0;
};

// Built once per size and kept for every repetition.
Installation& installation(int entries) {
  static std::map<int, std::unique_ptr<Installation>> built;
  std::unique_ptr<Installation>& slot = built[entries];
  if (!slot) slot = std::make_unique<Installation>(entries);
  return *slot;
}

void report(benchmark::State& state, int entries) {
  const std::int64_t total = std::int64_t{modules} * static_cast<std::int64_t>(containers.size()) * entries;
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["entries"] = static_cast<double>(total);
}

void Floor_CopyAndRekey(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Installation& setup = installation(entries);
  KelmCrypt::Platform::FileManager files;
  const std::optional<KelmCrypt::Platform::TrustedDirectory> parent =
      KelmCrypt::Platform::TrustedDirectory::openBase(setup.floor.parent_path().string());
  if (!parent) {
    state.SkipWithError("the floor's vault directory has no parent");
    return;
  }
  const std::string floorName = setup.floor.filename().string();
  for (auto _ : state) {
    files.copyItem(*parent, floorName, floorName + ".copy");
    files.removeItem(*parent, floorName + ".copy");
    const VaultCredentials& from = setup.credentials[setup.floorTurn % 2];
    const VaultCredentials& to = setup.credentials[(setup.floorTurn + 1) % 2];
    for (int m = 0; m < modules; ++m) {
      for (const std::string& container : containers) {
        VaultManager::open(KelmCrypt::Platform::Env::processDefault(), {setup.floor.string(), moduleName(m), container, from})->rotateVaultKays(to);
      }
    }
    ++setup.floorTurn;
  }
  report(state, entries);
}

void Rotation(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  Installation& setup = installation(entries);
  KelmAgent::setBasePath(setup.agent.path().string());
  for (auto _ : state) KelmVaultManager::rotateVaultKeys(std::nullopt);
  report(state, entries);
}

// Each size's floor right before its rotation, so that the two run under the
// same conditions.
const bool registered = [] {
  for (const int entries : {100, 300, 1000}) {
    benchmark::RegisterBenchmark("Floor_CopyAndRekey", Floor_CopyAndRekey)
        ->Arg(entries)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Rotation", Rotation)->Arg(entries)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  return true;
}();

}  // namespace
