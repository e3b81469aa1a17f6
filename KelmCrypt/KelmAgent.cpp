#include "kelmcrypt/KelmAgent.h"

#include <string_view>
#include <utility>

#include "Platform/Env.h"

// The base path belongs to the process default Env (Platform/Env.h), which
// reads it from the launch daemon's property list at the first access
// (detail::launchDaemonBasePath).

namespace KelmCrypt {

namespace {

std::string basePathWith(std::string_view suffix) {
  std::string path = Platform::Env::processDefault().basePath();
  path += suffix;
  return path;
}

}  // namespace

std::string KelmAgent::basePath() { return basePathWith(""); }

void KelmAgent::setBasePath(std::string path) { Platform::Env::processDefault().setBasePath(std::move(path)); }

std::string KelmAgent::agentPath() { return basePathWith("/bin"); }
std::string KelmAgent::logsPath() { return basePathWith("/logs"); }
std::string KelmAgent::userLogsPath() { return basePathWith("/logs/UserLogs"); }
std::string KelmAgent::dataPath() { return basePathWith("/data"); }
std::string KelmAgent::vaultPath() { return basePathWith("/data/vault"); }

}  // namespace KelmCrypt
