// kelmcrypt paths: where the library looks for the agent's files, and how
// it keeps keys in this process.
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

// "locked", or what keeps guarded memory from being locked and what to do.
std::string describeGuardedMemory() {
  // When guarded memory is locked, that is all it reports. Otherwise it adds the soft
  // RLIMIT_MEMLOCK limit, so the user sees what to raise.
  if (SecureKeyGenerator::isGuardedMemoryLocked()) return "locked";
  std::string limit = "RLIMIT_MEMLOCK unknown";
  struct rlimit current {};
  // getrlimit returns 0 on success. If it fails, the "unknown" text stays. For example, a soft
  // limit of 65536 gives "not locked (RLIMIT_MEMLOCK 65536 bytes): raise LimitMEMLOCK= or ulimit
  // -l".
  if (::getrlimit(RLIMIT_MEMLOCK, &current) == 0) {
    limit = current.rlim_cur == RLIM_INFINITY ? "RLIMIT_MEMLOCK unlimited"
                                              : "RLIMIT_MEMLOCK " + std::to_string(current.rlim_cur) + " bytes";
  }
  return "not locked (" + limit + "): raise LimitMEMLOCK= or ulimit -l";
}

// Whether an installation is there, and if not what makes one: the paths
// are where the library would look, not proof that anything is there.
std::string describeInstallation(const std::string& basePath) {
  // The error_code overload returns false instead of throwing when the path cannot be examined.
  // Every false result, including an error or a plain file at that path, is reported as missing.
  std::error_code error;
  if (std::filesystem::is_directory(basePath, error)) return "present";
  return "missing: no directory at " + basePath + "; make one with the agent's installer, or kelmcrypt --base-path " +
         basePath + " init";
}

}  // namespace

void addPathsCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand(
      "paths",
      "Print the agent's base path and the directories derived from it, the machine binding, and whether guarded "
      "memory (where keys are kept) is locked in RAM");
  // Shared so that the flag CLI11 sets during parsing is still alive when the callback runs.
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json,
                    "Print a JSON object: base_path, agent_path, logs_path, user_logs_path, data_path, vault_path, "
                    "installation, machine_binding, guarded_memory");
  // Both branches print the same nine facts in the same order. Each branch calls
  // KelmAgent::basePath() again for describeInstallation instead of reusing a stored value.
  command->callback([json] {
    if (*json) {
      // The JSON keys are the machine-readable names of the labels that the plain output lines up
      // in columns.
      JsonObject()
          .text("base_path", KelmAgent::basePath())
          .text("agent_path", KelmAgent::agentPath())
          .text("logs_path", KelmAgent::logsPath())
          .text("user_logs_path", KelmAgent::userLogsPath())
          .text("data_path", KelmAgent::dataPath())
          .text("vault_path", KelmAgent::vaultPath())
          .text("installation", describeInstallation(KelmAgent::basePath()))
          .text("machine_binding", SecureKeyGenerator::describeMachineBinding())
          .text("guarded_memory", describeGuardedMemory())
          .print();
      return;
    }
    // Columns are padded to a fixed width for people reading them. Scripts should use --json
    // instead.
    std::cout << "base path        " << KelmAgent::basePath() << "\n"
              << "agent path       " << KelmAgent::agentPath() << "\n"
              << "logs path        " << KelmAgent::logsPath() << "\n"
              << "user logs path   " << KelmAgent::userLogsPath() << "\n"
              << "data path        " << KelmAgent::dataPath() << "\n"
              << "vault path       " << KelmAgent::vaultPath() << "\n"
              << "installation     " << describeInstallation(KelmAgent::basePath()) << "\n"
              << "machine binding  " << SecureKeyGenerator::describeMachineBinding() << "\n"
              << "guarded memory   " << describeGuardedMemory() << "\n";
  });
}

}  // namespace KelmCrypt::Tool
