#include "kelmcrypt/KelmAgent.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "KelmCrypt/KelmAgentInternal.h"
#include "Platform/Files.h"
#include "Platform/PropertyList.h"

namespace KelmCrypt {

namespace {

constexpr const char* launchDaemonPropertyList = "/Library/LaunchDaemons/com.dravolen.fenwarde.fwagentservice.plist";
constexpr const char* defaultBasePath = "/Library/Dravolen/Kelm_Agent";

struct AgentState {
  std::mutex mutex;
  std::optional<std::string> basePath;  // nothing until the first access
};

// Never destroyed: a thread still asking for a path while the process exits
// must not meet a destroyed mutex.
AgentState& state() {
  static auto* const instance = new AgentState();
  return *instance;
}

// Every way of failing gives the default, silently: the agent's other
// programs rely on a usable path whatever state the installation is in.
std::string initialBasePath() {
  std::string path = launchDaemonPropertyList;
  // An empty setting names no file; it is read as unset.
  if (auto named = Platform::setting("KELMCRYPT_LAUNCH_DAEMON_PLIST"); named && !named->empty()) {
    path = std::move(*named);
  }
  auto read = Platform::PropertyListDictionary::fromFile(path);
  const auto* dictionary = std::get_if<Platform::PropertyListDictionary>(&read);
  if (dictionary == nullptr) return defaultBasePath;
  auto workingDirectory = dictionary->string("WorkingDirectory");
  const auto* value = std::get_if<std::string>(&workingDirectory);
  if (value == nullptr) return defaultBasePath;
  return Platform::deletingLastPathComponent(*value);
}

// The base path, set up by whichever access comes first; the caller holds
// the lock, so concurrent first accesses wait for one initialisation.
std::string& basePathLocked(const std::lock_guard<std::mutex>&) {
  auto& current = state().basePath;
  if (!current) current = initialBasePath();
  return *current;
}

std::string basePathWith(std::string_view suffix) {
  const std::lock_guard lock(state().mutex);
  std::string path = basePathLocked(lock);
  path += suffix;
  return path;
}

}  // namespace

std::string KelmAgent::basePath() { return basePathWith(""); }

void KelmAgent::setBasePath(std::string path) {
  const std::lock_guard lock(state().mutex);
  // A write is a first access too: the property list is still read once, and
  // the written value then replaces what it gave.
  basePathLocked(lock) = std::move(path);
}

std::string KelmAgent::agentPath() { return basePathWith("/bin"); }
std::string KelmAgent::logsPath() { return basePathWith("/logs"); }
std::string KelmAgent::userLogsPath() { return basePathWith("/logs/UserLogs"); }
std::string KelmAgent::dataPath() { return basePathWith("/data"); }
std::string KelmAgent::vaultPath() { return basePathWith("/data/vault"); }

namespace detail {

void resetKelmAgentForTesting() {
  const std::lock_guard lock(state().mutex);
  state().basePath.reset();
}

}  // namespace detail

}  // namespace KelmCrypt
