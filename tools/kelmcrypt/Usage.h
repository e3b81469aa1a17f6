// What the tool says about a command line it cannot take: the command or
// option it does not know, with the closest one it does.
#ifndef KELMCRYPT_TOOLS_USAGE_H
#define KELMCRYPT_TOOLS_USAGE_H

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KelmCrypt::Tool {

// The one of `candidates` that `word` is most likely a slip of: the same
// but for letter case, or within a small edit distance (a letter left out,
// added, changed, or two swapped; more for longer words), or a start of
// only one of them. Nothing when none is close.
std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates);

// Whether `a` and `b` differ only in the case of ASCII letters.
bool sameButForCase(std::string_view a, std::string_view b);

// The message for a command line `app` refused with `error`, without the
// tool's name: names the word of `arguments` (argv without the program)
// that no command or option matches, with the closest match, and the help
// command to run; CLI11's own message otherwise.
std::string usageMessage(CLI::App& app, const std::vector<std::string>& arguments, const CLI::Error& error);

}  // namespace KelmCrypt::Tool

#endif  // KELMCRYPT_TOOLS_USAGE_H
