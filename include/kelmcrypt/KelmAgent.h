// KelmAgent: where the agent is installed.
#ifndef KELMCRYPT_KELM_AGENT_H
#define KELMCRYPT_KELM_AGENT_H

#include <string>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// The agent's base path and the directories derived from it. All members are
// static and thread-safe.
//
// The base path is set up on the first access of any of them: the launch
// daemon's property list ("WorkingDirectory", less its last path component)
// or, when that cannot be read, "/Library/Dravolen/Kelm_Agent". The setting
// KELMCRYPT_LAUNCH_DAEMON_PLIST names another property list to read. The
// derived paths are computed from the current base path on every read, by
// plain concatenation.
class KELMCRYPT_EXPORT KelmAgent {
 public:
  KelmAgent() = delete;

  static std::string basePath();
  // Replaces the base path for the rest of the process (the first access
  // still reads the property list once).
  static void setBasePath(std::string path);

  static std::string agentPath();     // basePath + "/bin"
  static std::string logsPath();      // basePath + "/logs"
  static std::string userLogsPath();  // basePath + "/logs" + "/UserLogs"
  static std::string dataPath();      // basePath + "/data"
  static std::string vaultPath();     // basePath + "/data" + "/vault"
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_KELM_AGENT_H
