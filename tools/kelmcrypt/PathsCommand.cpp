// kelmcrypt paths: where the library looks for the agent's files.
#include <iostream>
#include <memory>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

void addPathsCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("paths", "Print the agent's base path and the directories derived from it");
  auto json = std::make_shared<bool>(false);
  command->add_flag("--json", *json,
                    "Print a JSON object: base_path, agent_path, logs_path, user_logs_path, data_path, vault_path, "
                    "machine_binding");
  command->callback([json] {
    if (*json) {
      JsonObject()
          .text("base_path", KelmAgent::basePath())
          .text("agent_path", KelmAgent::agentPath())
          .text("logs_path", KelmAgent::logsPath())
          .text("user_logs_path", KelmAgent::userLogsPath())
          .text("data_path", KelmAgent::dataPath())
          .text("vault_path", KelmAgent::vaultPath())
          .text("machine_binding", SecureKeyGenerator::describeMachineBinding())
          .print();
      return;
    }
    std::cout << "base path        " << KelmAgent::basePath() << "\n"
              << "agent path       " << KelmAgent::agentPath() << "\n"
              << "logs path        " << KelmAgent::logsPath() << "\n"
              << "user logs path   " << KelmAgent::userLogsPath() << "\n"
              << "data path        " << KelmAgent::dataPath() << "\n"
              << "vault path       " << KelmAgent::vaultPath() << "\n"
              << "machine binding  " << SecureKeyGenerator::describeMachineBinding() << "\n";
  });
}

}  // namespace KelmCrypt::Tool
