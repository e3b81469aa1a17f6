// Shared pieces of the kelmcrypt command-line tool.
#ifndef KELMCRYPT_TOOLS_CLI_H
#define KELMCRYPT_TOOLS_CLI_H

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kelmcrypt/AccessLog.h"
#include "kelmcrypt/Secret.h"

namespace KelmCrypt::Tool {

// A failure the tool reports as one line on standard error, exit status 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A command line that does not say what to do (a missing or contradictory
// option, an option that does not apply to the chosen key, an invalid date or
// value): one line on standard error, exit status 2. Nothing has been read or
// written when it is thrown.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads all of a file, or standard input for "-", into secret storage:
// inputs are plain text and values as often as not. A file is read through
// the library's readSecretFile: a regular file of at most 64 MiB, reached
// through no symbolic link of another user (docs/cli.md, "Conventions").
// Throws CommandError.
Secret readInput(const std::string& path);

// Reads a secret (password, salt) from a file or "-": the content less one
// trailing line feed. Throws CommandError.
Secret readSecret(const std::string& path);

// Writes `bytes` to the file `path` (created 0600), or to standard output for
// "-". Throws CommandError.
void writeOutput(const std::string& path, std::string_view bytes);

// Why the library's last operation on this thread failed (its
// lastFailure()'s description), for the tool's one-line error; empty when it
// succeeded.
std::string lastFailureReason();

// Silences the library's diagnostics unless KELMCRYPT_LOG_FILE names a file
// for them: the tool reports failures itself, in one line.
void quietDiagnostics();

// An optional result of the library held as a secret (results are plain
// text and keys), or a CommandError with the library's reason for the
// failure or, without one, the operation's name.
Secret require(std::optional<std::string> result, std::string_view operation);

// The same for the key generator's operations, which report failure as the
// empty string.
Secret requireNonEmpty(std::string result, std::string_view operation);

// `text` as it can be shown on one line: backslash and control characters
// escaped (\\, \n, \t, \xHH), everything else as it is.
std::string displayed(std::string_view text);

// The number of columns `text` takes: its Unicode characters.
std::size_t displayWidth(std::string_view text);

// How `audit` and the demo print access-log rows.
enum class AccessLogFormat { table, tsv, json };

// Prints access-log rows: as an aligned table or tab-separated lines (the
// heading row first; cells shown with `displayed`), or as a JSON array of
// objects (docs/cli.md, "kelmcrypt audit").
void printAccessLog(std::ostream& out, const std::vector<AccessLogEntry>& entries, AccessLogFormat format);

// Throws CommandError unless the agent base path names an existing
// directory: commands that work on an installation never create one by
// accident (a mistyped --base-path).
void requireInstallation();

// Registration of the command groups. Each adds its subcommands to `app`.
void addAuditCommand(CLI::App& app);
void addCryptCommands(CLI::App& app);
void addDemoCommand(CLI::App& app);
void addKeygenCommand(CLI::App& app);
void addPathsCommand(CLI::App& app);
void addRotateCommand(CLI::App& app);
void addVaultCommands(CLI::App& app);

}  // namespace KelmCrypt::Tool

#endif  // KELMCRYPT_TOOLS_CLI_H
