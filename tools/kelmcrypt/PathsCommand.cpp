// kelmcrypt paths: where the library looks for the agent's files.
#include <iostream>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

void addPathsCommand(CLI::App& app) {
  CLI::App* command = app.add_subcommand("paths", "Print the agent's base path and the directories derived from it");
  command->callback([] {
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
