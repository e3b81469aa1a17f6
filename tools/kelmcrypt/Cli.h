// Shared pieces of the kelmcrypt command-line tool.
#ifndef KELMCRYPT_TOOLS_CLI_H
#define KELMCRYPT_TOOLS_CLI_H

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace KelmCrypt::Tool {

// A failure the tool reports as one line on standard error, exit status 1.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads all of a file, or standard input for "-". Throws CommandError.
std::string readInput(const std::string& path);

// Reads a secret (password, salt) from a file or "-": the content less one
// trailing line feed. Throws CommandError.
std::string readSecret(const std::string& path);

// Writes `bytes` to the file `path` (created 0600), or to standard output for
// "-". Throws CommandError.
void writeOutput(const std::string& path, std::string_view bytes);

// The text of the most recent diagnostic entry written by the library during
// this run, for the tool's one-line error; empty when there was none.
std::string lastDiagnostic();

// Installs the tool's diagnostic sink: it remembers the last entry and writes
// entries on only when KELMCRYPT_LOG_FILE is set.
void installDiagnosticSink();

// An optional result turned into its value, or a CommandError with the
// library's reason (its last diagnostic entry) or, without one, the
// operation's name.
std::string require(std::optional<std::string> result, std::string_view operation);

// Registration of the command groups. Each adds its subcommands to `app`.
void addCryptCommands(CLI::App& app);
void addPathsCommand(CLI::App& app);
void addDemoCommand(CLI::App& app);

}  // namespace KelmCrypt::Tool

#endif  // KELMCRYPT_TOOLS_CLI_H
