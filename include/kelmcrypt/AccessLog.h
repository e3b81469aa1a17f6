// AccessLog: reading back the vault access log that KelmVaultManager writes.
#ifndef KELMCRYPT_ACCESS_LOG_H
#define KELMCRYPT_ACCESS_LOG_H

#include <cstdint>
#include <string>
#include <vector>

#include "kelmcrypt/export.h"

namespace KelmCrypt {

// One row of the vault access log: one successful vault operation. Names
// only, never a value (docs/access-log.md).
struct AccessLogEntry {
  std::string time;       // UTC, "YYYY-MM-DDThh:mm:ss.mmmZ": sorts as text in time order
  std::string process;    // the program's short name and its PID: "agentd(4711)"
  std::string operation;  // "Store", "Retrieve", "Delete" or "Wipe"
  std::string module;     // module, "-", submodule: "Agent-Security"
  std::string key;        // the key acted on; "--" for a wipe
};

// Where a reading of the access log ended, for the next reading to go on
// from. The default position is the beginning of whatever log is there.
// Compare positions only for equality; their fields mean nothing else. A
// position stays valid across processes and library versions.
struct AccessLogPosition {
  std::uint64_t offset = 0;          // the bytes of the log already read
  std::uint64_t lastLineLength = 0;  // the last line read (its line feed included)
  std::uint64_t lastLineDigest = 0;  // and a digest of it: the log is still the file that was read

  friend bool operator==(const AccessLogPosition&, const AccessLogPosition&) = default;
};

// What one reading gives: the rows, in file order, and where it ended.
struct AccessLogPage {
  std::vector<AccessLogEntry> entries;
  AccessLogPosition next;
};

// The access log of the current agent installation (the one under
// KelmAgent::userLogsPath()). All members are static and thread-safe; any
// number of processes may read while others write.
class KELMCRYPT_EXPORT AccessLog {
 public:
  AccessLog() = delete;

  // The rows written after `from`: from the beginning for the default
  // position, and from the beginning too when the log at the path is no
  // longer the file `from` was read from (removed and created afresh, cut
  // short: its bytes just before `from` are not the line read last). Call it again with the returned position
  // to get only the rows appended since (the way `kelmcrypt audit --follow`
  // polls). The heading row, lines that are not rows of the log's five
  // columns, and a last line without its line feed (a row that is being
  // written, or was torn by a crash; it is read once it is complete) are
  // not returned. No log yet (no row was ever written) is no entries, with
  // the position unchanged. The log is read only when it passes the checks
  // the library makes before writing it (a regular file of this process's
  // user that nobody else can write, never through a symbolic link);
  // otherwise, and when reading fails, throws Tollvane::VaultError(storage)
  // naming the file and the problem. Creates nothing.
  static AccessLogPage read(const AccessLogPosition& from = {});
};

}  // namespace KelmCrypt

#endif  // KELMCRYPT_ACCESS_LOG_H
