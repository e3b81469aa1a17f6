// The façade's side of the environment (Platform/Env.h): the real parts,
// and how its objects find the Env they were made with. Not part of the
// installed interface.
#ifndef KELMCRYPT_PROCESS_ENV_H
#define KELMCRYPT_PROCESS_ENV_H

#include <memory>
#include <string>
#include <utility>

#include "Platform/Env.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace KelmCrypt::detail {

// Fresh real parts, as the process default has them: the real file system,
// the system and steady clocks, the operating system's random source, the
// cipher on it, diagnostics on the default sink (KELMCRYPT_LOG_FILE as
// `settings` give it now), the SQLite vault store, the base path from the
// launch daemon's property list, and `settings` (by default the process
// environment) for every part that reads one. A caller replaces what it
// needs and builds an Env of them.
Platform::Env::Parts realEnvParts(const Platform::Env::Settings& settings = Platform::Env::processSettings());

// The base path as the launch daemon's property list gives it
// ("WorkingDirectory" less its last path component; the file the setting
// KELMCRYPT_LAUNCH_DAEMON_PLIST in `settings` names instead), or
// "/Library/Dravolen/Kelm_Agent" when that cannot be read. Never fails.
std::string launchDaemonBasePath(const Platform::Env::Settings& settings);

// The directories under the base path of `env`, as KelmAgent derives them
// from the process default's.
std::string agentPath(const Platform::Env& env);     // basePath + "/bin"
std::string logsPath(const Platform::Env& env);      // basePath + "/logs"
std::string dataPath(const Platform::Env& env);      // basePath + "/data"
std::string vaultPath(const Platform::Env& env);     // basePath + "/data/vault"
std::string userLogsPath(const Platform::Env& env);  // basePath + "/logs/UserLogs"

// A key generator bound to an Env. A cryptor made with one (KelmCryptor's
// constructor, which takes its generator) lives in that Env: its cipher,
// random source, clock, diagnostics, vault store and base path are the
// Env's. Subclasses may override the generator's operations as with any
// generator.
class EnvKeyGenerator : public SecureKeyGenerator {
 public:
  explicit EnvKeyGenerator(Platform::Env env) noexcept : env_(std::move(env)) {}
  const Platform::Env& env() const noexcept { return env_; }

 private:
  Platform::Env env_;
};

// The Env of `generator`: its own for an EnvKeyGenerator, the process
// default for any other (the public SecureKeyGenerator and callers'
// subclasses of it).
const Platform::Env& envOf(const SecureKeyGenerator& generator) noexcept;

}  // namespace KelmCrypt::detail

#endif  // KELMCRYPT_PROCESS_ENV_H
