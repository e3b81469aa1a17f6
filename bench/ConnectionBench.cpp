// What a process keeps while it opens many module vaults in turn
// (docs/vault-store.md, "Connections"):
//
//   Figure/Modules/5000   KelmVaultManager(module i, "Main") + store +
//       retrieveValue of 32 bytes, then the manager closed, for 5,000 modules
//       one after another in one process. Counters: the process's peak
//       descriptors, the vault directory's peak and final disk use (MiB of
//       allocated blocks), and the time per module.
//   Floor/Modules/5000   the same with everything the process keeps given
//       back after each module (VaultDirectory::closeIdleConnections): the
//       least a process can hold. Its counters are the floor of the figure's.
//
// The bound the figure must keep is printed with it (kept_bound: the most
// connections kept between calls, each up to three descriptors). Files go
// to the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Tollvane/Connections.h"
#include "Tollvane/VaultDirectory.h"
#include "kelmcrypt/KelmVaultManager.h"

#include "bench/BenchInstallation.h"

namespace {

namespace fs = std::filesystem;
using KelmCrypt::KelmVaultManager;

constexpr int modules = 5000;
// How often the disk use is summed (it stats every file of the directory).
constexpr int diskSampleEvery = 100;

int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

double diskMiB(const fs::path& directory) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0) bytes += static_cast<std::uintmax_t>(status.st_blocks) * 512;
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void modulesInTurn(benchmark::State& state, bool keep) {
  for (auto _ : state) {
    const KelmCrypt::Bench::BenchInstallation installation;
    const fs::path vaults = installation.base() / "data" / "vault";
    int peakDescriptors = 0;
    double peakDisk = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int module = 0; module < modules; ++module) {
      {
        KelmVaultManager vault("Module" + std::to_string(module), "Main");
        vault.store("a value of thirty-two bytes here", "Key");
        benchmark::DoNotOptimize(vault.retrieveValue("Key"));
      }
      if (!keep) KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
      peakDescriptors = std::max(peakDescriptors, openDescriptors());
      if (module % diskSampleEvery == 0) peakDisk = std::max(peakDisk, diskMiB(vaults));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const double finalDisk = diskMiB(vaults);
    state.counters["peak_descriptors"] = peakDescriptors;
    state.counters["disk_MiB_peak"] = std::max(peakDisk, finalDisk);
    state.counters["disk_MiB_final"] = finalDisk;
    state.counters["us_per_module"] = took.count() * 1e6 / modules;
    state.counters["kept_bound"] = static_cast<double>(KelmCrypt::Tollvane::ConnectionCache::instance().bound());
    KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
  }
}

void Figure_Modules(benchmark::State& state) { modulesInTurn(state, true); }
BENCHMARK(Figure_Modules)->Name("Figure/Modules/5000")->Iterations(1)->Unit(benchmark::kSecond);

void Floor_Modules(benchmark::State& state) { modulesInTurn(state, false); }
BENCHMARK(Floor_Modules)->Name("Floor/Modules/5000")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
