#include "kelmcrypt/KelmAgent.h"

#include <utility>

#include "KelmCrypt/ProcessEnv.h"
#include "Platform/Env.h"

// The base path belongs to the process default Env (Platform/Env.h), which
// reads it from the launch daemon's property list at the first access
// (detail::launchDaemonBasePath).

namespace KelmCrypt {

namespace {

const Platform::Env& env() { return Platform::Env::processDefault(); }

}  // namespace

std::string KelmAgent::basePath() { return env().basePath(); }

void KelmAgent::setBasePath(std::string path) { env().setBasePath(std::move(path)); }

std::string KelmAgent::agentPath() { return detail::agentPath(env()); }
std::string KelmAgent::logsPath() { return detail::logsPath(env()); }
std::string KelmAgent::userLogsPath() { return detail::userLogsPath(env()); }
std::string KelmAgent::dataPath() { return detail::dataPath(env()); }
std::string KelmAgent::vaultPath() { return detail::vaultPath(env()); }

}  // namespace KelmCrypt
