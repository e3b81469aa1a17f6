// The vault manager beside the vault-store operations it is made of, in the
// same run:
//   Manager_OpenModuleAndRetrieve   KelmVaultManager(module, submodule) +
//                                   retrieveValue: the master key and agent
//                                   salt, the master vault, the module's
//                                   record, the module vault, the value, and
//                                   two access-log rows
//   Parts_OpenModuleAndRetrieve     the same parts called bare: two
//                                   VaultManager::open, two reads, two
//                                   AccessLogger::addRow
//   Manager_Retrieve / Parts_Retrieve        retrieveValue on an open manager
//                                            vs a bare read + one row
//   Manager_FetchAgentKey / Parts_FetchAgentKey
//
// Files go to the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Platform/Env.h"
#include "Scrivant/AccessLogger.h"
#include "bench/BenchInstallation.h"
#include "bench/BenchSupport.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace {

using KelmCrypt::KelmAgent;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::SecureKeyGenerator;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultManager;

// A throwaway agent installation with the module "Agent" opened once, so
// its record exists, and one value stored.
class Installation {
 public:
  // Runs once per benchmark, before its loop: it binds the machine to a fixed identifier inside
  // base_, points the agent's base path at that directory, and stores a 1024-byte value under
  // "ApprovalKey" in the Agent/Security module. base_ is a member, so it already exists when the
  // body runs. The agent base path is set before the first KelmVaultManager is built.
  Installation() {
    KelmCrypt::Bench::useFixedMachineBinding(base_.path(), KelmCrypt::Bench::BenchInstallation::uuid);
    KelmAgent::setBasePath(base_.path().string());
    KelmVaultManager("Agent", "Security").store(std::string(1024, 'v'), "ApprovalKey");
    SecureKeyGenerator().fetchAgentKey();
  }
  // Copying is deleted, so exactly one object owns the throwaway directory.
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  // The master vault's credentials, derived as the library derives them.
  static VaultCredentials masterCredentials() {
    // The password comes from fetchMasterKey and the salt from fetchAgentSalt, with the blake2b
    // algorithm, so the Parts benchmarks can open the master vault without the manager.
    const SecureKeyGenerator generator;
    return {generator.fetchMasterKey(), generator.fetchAgentSalt(), KelmCrypt::Quarnel::CipherAlgorithm::blake2b};
  }

  KelmCrypt::Tollvane::VaultDetails master() const {
    // The master vault lives under the agent's vault path with the names "Master" and "KeyChain",
    // which is why the log rows name it "Master-KeyChain".
    return {KelmAgent::vaultPath(), "Master", "KeyChain", masterCredentials()};
  }

  static KelmCrypt::Scrivant::AccessLogger logger() {
    // The logger writes the "vaultaccess" log under the user logs path, with five columns in the
    // same order as the fields that row() builds.
    return KelmCrypt::Scrivant::AccessLogger(KelmAgent::userLogsPath(), "vaultaccess",
                                             {"Date & Time", "Process", "Operation", "Module", "Key"}, 35, "");
  }

 private:
  // The throwaway directory that holds the installation for the object's lifetime.
  KelmCrypt::Bench::BenchDirectory base_;
};

// Builds one access-log row in column order: a timestamp, "process(pid)", the operation, the
// module and the key, as in ("Retrieve", "Agent-Security", "ApprovalKey").
std::vector<std::string> row(const std::string& operation, const std::string& module, const std::string& key) {
  const auto& formatter = KelmCrypt::Scrivant::LogFormatter::shared();
  return {formatter.timestamp(KelmCrypt::Platform::Env::processDefault()),
          formatter.currentProcessName() + "(" + std::to_string(formatter.currentPID()) + ")",
          operation, module, key};
}

// The manager is built inside the loop, so every round pays for opening both vaults as well as for
// the retrieval.
void Manager_OpenModuleAndRetrieve(benchmark::State& state) {
  const Installation installation;
  for (auto _ : state) {
    KelmVaultManager vault("Agent", "Security");
    benchmark::DoNotOptimize(vault.retrieveValue("ApprovalKey"));
  }
}
BENCHMARK(Manager_OpenModuleAndRetrieve);

void Parts_OpenModuleAndRetrieve(benchmark::State& state) {
  const Installation installation;
  // The logger is made once, outside the loop, so its construction is never timed.
  const auto logger = Installation::logger();
  for (auto _ : state) {
    auto master = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), installation.master());
    // The module's record in the master vault is the VaultCredentials that open the Agent/Security
    // vault.
    const VaultCredentials record = master->retrieve<VaultCredentials>("Agent");
    logger.addRow(KelmCrypt::Platform::Env::processDefault(), row("Retrieve", "Master-KeyChain", "Agent"));
    auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), {KelmAgent::vaultPath(), "Agent", "Security", record});
    benchmark::DoNotOptimize(vault->retrieveValue("ApprovalKey"));
    logger.addRow(KelmCrypt::Platform::Env::processDefault(), row("Retrieve", "Agent-Security", "ApprovalKey"));
  }
}
BENCHMARK(Parts_OpenModuleAndRetrieve);

void Manager_Retrieve(benchmark::State& state) {
  const Installation installation;
  // The manager is built once, so each round times only retrieveValue.
  KelmVaultManager vault("Agent", "Security");
  for (auto _ : state) benchmark::DoNotOptimize(vault.retrieveValue("ApprovalKey"));
}
BENCHMARK(Manager_Retrieve);

void Parts_Retrieve(benchmark::State& state) {
  const Installation installation;
  const auto logger = Installation::logger();
  // The master vault is opened only to fetch the record; after that, each round is a read plus one
  // row.
  const auto master = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), installation.master());
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), 
      {KelmAgent::vaultPath(), "Agent", "Security", master->retrieve<VaultCredentials>("Agent")});
  for (auto _ : state) {
    benchmark::DoNotOptimize(vault->retrieveValue("ApprovalKey"));
    logger.addRow(KelmCrypt::Platform::Env::processDefault(), row("Retrieve", "Agent-Security", "ApprovalKey"));
  }
}
BENCHMARK(Parts_Retrieve);

void Manager_FetchAgentKey(benchmark::State& state) {
  const Installation installation;
  // The generator is built once; each round times only fetchAgentKey.
  const SecureKeyGenerator generator;
  for (auto _ : state) benchmark::DoNotOptimize(generator.fetchAgentKey());
}
BENCHMARK(Manager_FetchAgentKey);

void Parts_FetchAgentKey(benchmark::State& state) {
  const Installation installation;
  const auto logger = Installation::logger();
  for (auto _ : state) {
    // Each round opens the master vault, reads the "Utility" record and appends one row.
    auto master = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), installation.master());
    benchmark::DoNotOptimize(master->retrieve<VaultCredentials>("Utility"));
    logger.addRow(KelmCrypt::Platform::Env::processDefault(), row("Retrieve", "Master-KeyChain", "Utility"));
  }
}
BENCHMARK(Parts_FetchAgentKey);

}  // namespace
