/*
 * Turns a CLI11 parse failure into a one-line message. The message names the command reached and
 * the unknown command or option, offers a suggestion, and says where help is found. usageMessage
 * reads the raw arguments again with read, walking the CLI11 command tree itself. closestMatch
 * then picks a suggestion from commandNames or optionNames of the command reached. closestMatch
 * tries, in order: a match that differs only in case, the single closest spelling within a third
 * of the word's length, and then a unique prefix. The path always starts with the root's name, and
 * the text built from it assumes that name is kelmcrypt.
 */
#include "tools/kelmcrypt/Usage.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace KelmCrypt::Tool {
namespace {

// Cast to unsigned char before tolower, because a negative char value is not a valid argument to
// it.
std::string lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Edits from `a` to `b`: letters inserted, removed, changed, or two
// neighbours swapped (the optimal string alignment distance).
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. Row 0 and
  // column 0 count pure insertions or removals.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two swapped neighbours cost one edit. For example, "ecnrypt" against "encrypt" gives 1,
      // not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The command reached by the leading command words of `arguments`, the
// words that led there, and the first word or option on the way that no
// command knows.
struct Reading {
  // The deepest command reached, starting at the root.
  CLI::App* command;
  std::string path;
  std::optional<std::string> unknownCommand;
  std::optional<std::string> unknownOption;
};

// The long and short spellings of the options `command` and the commands
// above it take (options fall through to the commands above).
std::vector<std::string> optionNames(CLI::App* command) {
  std::vector<std::string> names;
  // get_parent is nullptr at the root, which ends the walk.
  for (CLI::App* app = command; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  return names;
}

const CLI::Option* knownOption(CLI::App* command, const std::string& spelled) {
  for (CLI::App* app = command; app != nullptr; app = app->get_parent()) {
    // An option is looked up from the command reached up to the root, the same way it falls
    // through when parsed.
    if (const CLI::Option* option = app->get_option_no_throw(spelled)) return option;
  }
  return nullptr;
}

std::vector<std::string> commandNames(CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* sub : command->get_subcommands({})) names.push_back(sub->get_name());
  return names;
}

Reading read(CLI::App& app, const std::vector<std::string>& arguments) {
  Reading reading{&app, app.get_name(), std::nullopt, std::nullopt};
  for (std::size_t at = 0; at < arguments.size(); ++at) {
    const std::string& word = arguments[at];
    if (word == "--") break;
    // A lone "-" is not treated as an option.
    if (word.size() > 1 && word[0] == '-') {
      // "--json=true" is looked up as "--json". With no '=', find gives npos and substr keeps the
      // whole word.
      const std::string spelled = word.substr(0, word.find('='));
      const CLI::Option* option = knownOption(reading.command, spelled);
      if (option == nullptr) {
        reading.unknownOption = spelled;
        break;
      }
      // Its value, when given apart.
      if (option->get_type_size() != 0 && spelled.size() == word.size()) ++at;
      continue;
    }
    const std::vector<std::string> commands = commandNames(reading.command);
    if (std::find(commands.begin(), commands.end(), word) != commands.end()) {
      // Command names are matched exactly, so a difference in case goes on to the checks below.
      reading.command = reading.command->get_subcommand(word);
      reading.path += " " + word;
      continue;
    }
    // A command that takes commands, not values: the word was meant as one.
    if (!commands.empty() && reading.command->get_options([](const CLI::Option* option) {
                               return option->get_positional();
                             }).empty()) {
      reading.unknownCommand = word;
      break;
    }
  }
  return reading;
}

// Example: path "kelmcrypt rotate" gives substr(9) = " rotate", so the result is "(kelmcrypt help
// rotate lists them)".
std::string helpHint(const std::string& path) {
  return "(" + (path == "kelmcrypt" ? std::string("kelmcrypt help") : "kelmcrypt help" + path.substr(9)) +
         " lists them)";
}

}  // namespace

bool sameButForCase(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

std::optional<std::string> closestMatch(std::string_view word, const std::vector<std::string>& candidates) {
  // An empty word gets no suggestion.
  if (word.empty()) return std::nullopt;
  for (const std::string& candidate : candidates) {
    // A match that differs only in case wins at once, the first such match in candidate order.
    if (sameButForCase(candidate, word)) return candidate;
  }
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  bool tied = false;
  // The allowed distance is one edit per three letters, and at least one. For example, 7 letters
  // allow 2 edits and 5 letters allow 1.
  const std::size_t allowed = std::max<std::size_t>(1, word.size() / 3);
  for (const std::string& candidate : candidates) {
    const std::size_t distance = editDistance(lowered(word), lowered(candidate));
    if (distance > allowed) continue;
    // A second candidate at the best distance marks a tie, and a tie gives no suggestion from this
    // pass. A closer candidate found later clears the tie.
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
      tied = false;
    } else if (distance == bestDistance) {
      tied = true;
    }
  }
  if (best && !tied) return best;
  // A start of exactly one of them ("enc" for "encrypt").
  std::optional<std::string> started;
  for (const std::string& candidate : candidates) {
    // The start must be at least two letters and is compared case-sensitively. If two candidates
    // share it, there is no suggestion.
    if (word.size() >= 2 && candidate.size() > word.size() && candidate.compare(0, word.size(), word) == 0) {
      if (started) return std::nullopt;
      started = candidate;
    }
  }
  return started;
}

std::string usageMessage(CLI::App& app, const std::vector<std::string>& arguments, const CLI::Error& error) {
  const Reading reading = read(app, arguments);
  if (reading.unknownCommand) {
    // substr(10) drops "kelmcrypt " from the path, giving for example "keygen has no command "x"".
    std::string message = (reading.path == "kelmcrypt" ? std::string("no command ")
                                                       : reading.path.substr(10) + " has no command ") +
                          inQuotes(*reading.unknownCommand);
    if (const auto match = closestMatch(*reading.unknownCommand, commandNames(reading.command))) {
      message += "; did you mean " + inQuotes(*match) + "?";
    }
    return message + " " + helpHint(reading.path);
  }
  if (reading.unknownOption) {
    std::string message = "unknown option " + *reading.unknownOption;
    if (reading.path != "kelmcrypt") message += " for " + reading.path.substr(10);
    if (const auto match = closestMatch(*reading.unknownOption, optionNames(reading.command))) {
      // Option names keep their dashes and are not quoted.
      message += "; did you mean " + *match + "?";
    }
    return message + " " + helpHint(reading.path);
  }
  std::string message = error.what();
  // CLI11's exact text for a missing subcommand is rewritten in this tool's words.
  if (message == "A subcommand is required") {
    message = reading.path == "kelmcrypt" ? std::string("a command is required")
                                          : reading.path.substr(10) + " needs a command";
    return message + " " + helpHint(reading.path);
  }
  // Any other error keeps CLI11's own text and points to help for the command reached.
  return message + " (kelmcrypt help" + (reading.path == "kelmcrypt" ? "" : reading.path.substr(9)) + " says more)";
}

}  // namespace KelmCrypt::Tool
