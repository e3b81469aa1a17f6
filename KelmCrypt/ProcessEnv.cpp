#include "KelmCrypt/ProcessEnv.h"

#include <variant>

#include "Platform/FileManager.h"
#include "Platform/Files.h"
#include "Platform/PropertyList.h"
#include "Platform/Random.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/KeyCache.h"
#include "Quarnel/Random.h"
#include "Quarnel/Secret.h"
#include "Scrivant/Logger.h"
#include "Tollvane/VaultManager.h"

namespace KelmCrypt {

namespace detail {

namespace {

constexpr const char* launchDaemonPropertyList = "/Library/LaunchDaemons/com.dravolen.fenwarde.fwagentservice.plist";
constexpr const char* defaultBasePath = "/Library/Dravolen/Kelm_Agent";

}  // namespace

// Every way of failing gives the default, silently: the agent's other
// programs rely on a usable path whatever state the installation is in.
std::string launchDaemonBasePath(const Platform::Env::Settings& settings) {
  std::string path = launchDaemonPropertyList;
  // An empty setting names no file; it is read as unset.
  if (auto named = settings("KELMCRYPT_LAUNCH_DAEMON_PLIST"); named && !named->empty()) {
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

Platform::Env::Parts realEnvParts(const Platform::Env::Settings& settings) {
  auto random = std::make_shared<const Platform::Random>();
  Platform::Env::Clock clock = Platform::Env::systemClock();
  Platform::Env::MonotonicClock monotonic = Platform::Env::steadyClock();
  auto cipher = std::make_shared<const Quarnel::SodiumCryptor>(Quarnel::SodiumCryptor::Options{
      .keyCache = Quarnel::KeyCache::process(settings, monotonic, random), .random = random});
  auto sink = Scrivant::makeDefaultSink(settings, clock);
  return {
      .files = std::make_shared<Platform::FileManager>(),
      .random = std::move(random),
      .cipher = std::move(cipher),
      .sink = std::move(sink),
      .vaults = Tollvane::sqliteVaultStore(),
      .clock = std::move(clock),
      .monotonic = std::move(monotonic),
      .settings = settings,
      .basePath = [settings] { return launchDaemonBasePath(settings); },
  };
}

std::string agentPath(const Platform::Env& env) { return env.basePath() + "/bin"; }
std::string logsPath(const Platform::Env& env) { return env.basePath() + "/logs"; }
std::string dataPath(const Platform::Env& env) { return env.basePath() + "/data"; }
std::string vaultPath(const Platform::Env& env) { return env.basePath() + "/data/vault"; }
std::string userLogsPath(const Platform::Env& env) { return env.basePath() + "/logs/UserLogs"; }

const Platform::Env& envOf(const SecureKeyGenerator& generator) noexcept {
  if (const auto* bound = dynamic_cast<const EnvKeyGenerator*>(&generator)) return bound->env();
  return Platform::Env::processDefault();
}

}  // namespace detail

// Never destroyed: entries written and paths read while other static objects
// are being destroyed still find it.
const Platform::Env& Platform::Env::processDefault() {
  static const Env* const instance = [] {
    const Env* const env = new Env(detail::realEnvParts());
    // The guarded heap is the process's: what it has to say about locking
    // its blocks goes to the process's diagnostics.
    Quarnel::GuardedAllocator::reportLockFailuresIn(*env);
    return env;
  }();
  return *instance;
}

}  // namespace KelmCrypt
