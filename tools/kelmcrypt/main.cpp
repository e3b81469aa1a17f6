// kelmcrypt: the library's command-line tool, for the people who run and
// debug agents. Secrets and texts never come from the command line: they
// are read from standard input or from files.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/version.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"
#include "tools/kelmcrypt/Usage.h"

namespace {

// What --version prints: the version of the library this process runs with
// (asked of the library, not taken from the headers the tool was built
// with), and the data formats that library writes and reads.
std::string versionReport() {
  std::ostringstream out;
  const auto formats = [&out](const char* name, const KelmCrypt::FormatVersions& versions) {
    out << "\n" << name << ": writes version " << versions.written << ", reads";
    const char* separator = " ";
    for (const int version : versions.read) {
      out << separator << version;
      separator = ", ";
    }
  };
  out << "libKelmCrypt " << KelmCrypt::versionString();
  formats("cipher text format", KelmCrypt::cipherTextFormatVersions());
  formats("vault format", KelmCrypt::vaultFormatVersions());
  return out.str();
}

// The conventions of every command, told once, at the end of --help (and
// so in the manual page made from it).
constexpr const char* conventions =
    "Exit status: 0 success; 1 failure; 2 usage error (an unknown command or option, a missing or invalid "
    "value, an option that does not apply to the chosen key); 3 not found (a vault key, vault, container or "
    "module that is not there).\n\n"
    "Newlines: a secret or value read from standard input or a file (the text of encrypt, the value of vault "
    "put, every --...-file) loses exactly one trailing LF or CRLF, unless --raw. A value written (by encrypt, "
    "decrypt, decrypt-token, vault get, keygen) ends with a newline when standard output is a terminal and is "
    "exactly its bytes otherwise, unless --newline=yes or --newline=no. --json prints one JSON object on one "
    "line.\n\n"
    "Prompts: when standard input is a terminal, a secret read from it is asked for on standard error and "
    "typed without echo; a new password or salt for encryption is typed twice.\n\n"
    "Input files (--in, every --...-file): - is standard input; any other must be a regular file of at most "
    "64 MiB, reached through no symbolic link of another user than this one or root. A FIFO, device, socket or "
    "directory is refused, never waited on: give a pipe on standard input.";

// kelmcrypt help [COMMAND...]: the --help of the tool or of a command.
void addHelpCommand(CLI::App& app) {
  auto path = std::make_shared<std::vector<std::string>>();
  CLI::App* help = app.add_subcommand("help", "Print this help, or a command's (kelmcrypt help vault put)");
  help->add_option("command", *path, "The command, with its subcommands");
  help->callback([&app, help, path] {
    CLI::App* shown = &app;
    // The commands above the one shown, for its usage line, as --help gives it.
    std::string above;
    // What lists the commands a name was looked for among, for the reader of
    // a slip to go on from.
    std::string lister = "kelmcrypt help";
    for (const std::string& name : *path) {
      CLI::App* next = nullptr;
      try {
        next = shown->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr || next == help) {
        std::vector<std::string> names;
        for (const CLI::App* command : shown->get_subcommands({})) {
          if (command != help) names.push_back(command->get_name());
        }
        const std::optional<std::string> match = KelmCrypt::Tool::closestMatch(name, names);
        std::string message = "no command \"" + name + "\"";
        if (match) message += "; did you mean \"" + *match + "\"?";
        message += " (" + lister + " lists them)";
        throw KelmCrypt::Tool::UsageError(message);
      }
      above += (above.empty() ? "" : " ") + shown->get_name();
      lister += " " + name;
      shown = next;
    }
    // Through the formatter: App::help() would show the selected command,
    // which is this one.
    const std::string name = above.empty() ? shown->get_name() : above + " " + shown->get_name();
    std::cout << shown->get_formatter()->make_help(shown, name, CLI::AppFormatMode::Normal);
  });
}

// The tool holds passwords, keys and plain text in its heap: no core file
// may take them to disk, whatever the limit it was started with, and no
// process of the same user may read its memory (ptrace, /proc/PID/mem),
// which a process that cannot dump core forbids too. Nothing when done,
// else why not.
std::optional<std::string> keepMemoryToItself() {
  const struct rlimit none {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return std::string("cannot turn core files off: ") + std::strerror(errno);
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return std::string("cannot make the process undumpable: ") + std::strerror(errno);
  }
  return std::nullopt;
}

// Usage lines name what a value is (--in FILE, --base-path DIR), not its
// C++ type: the placeholder of each option that takes a word, by what the
// option is for. Choices ({auto,yes,no}) are shown as they are.
void namePlaceholders(CLI::App& command) {
  for (CLI::Option* option : command.get_options()) {
    if (option->get_type_size() == 0 || option->get_positional() || option->get_lnames().empty()) continue;
    const std::string& name = option->get_lnames().front();
    const auto endsWith = [&name](std::string_view tail) {
      return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (name == "base-path") {
      option->type_name("DIR");
    } else if (name == "in" || name == "out" || endsWith("-file") || endsWith("-table") || endsWith("-plist")) {
      option->type_name("FILE");
    } else if (name == "since" || name == "until" || name == "install-time") {
      option->type_name("TIME");
    } else if (name == "module" || name == "key" || name == "operation") {
      option->type_name("NAME");
    }
  }
  for (CLI::App* sub : command.get_subcommands({})) namePlaceholders(*sub);
}

// Builds the command line and runs the command it names: its exit status.
// Whatever std::exception the command throws is caught here and becomes its
// status (docs/cli.md, "Conventions").
int run(int argc, char** argv) {
  using namespace KelmCrypt::Tool;

  // Named here: the usage lines show "kelmcrypt", not the path it was run by.
  CLI::App app{"kelmcrypt: encryption and key management of the endpoint agent", "kelmcrypt"};
  app.require_subcommand(1);
  // Options of the tool (--base-path) are taken after the command too: the
  // commands, added below, inherit this.
  app.fallthrough();
  app.set_version_flag("--version", versionReport,
                       "Print the library's version and the cipher text and vault formats it writes and reads");
  std::optional<std::string> basePath;
  app.add_option("--base-path", basePath, "Use this agent base path instead of the installed one")
      ->check([](const std::string& value) {
        // An empty base path would put every path at the file system's root.
        return value.empty() ? std::string("the base path must not be empty") : std::string();
      });
  app.parse_complete_callback([&] {
    // Runs after all options are parsed and before the command's callback.
    if (basePath) KelmCrypt::KelmAgent::setBasePath(*basePath);
  });

  addCryptCommands(app);
  addVaultCommands(app);
  addKeygenCommand(app);
  addAuditCommand(app);
  addPathsCommand(app);
  addRotateCommand(app);
  addDemoCommand(app);
  addInitCommand(app);
  addHelpCommand(app);
  // Set after the commands are added, which would inherit it: told once.
  app.footer(conventions);
  namePlaceholders(app);

  quietDiagnostics();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help and the version; an error is said here, with
    // what to do about it. CLI11's own exit codes (105, 106, 109...) become
    // the tool's one usage status.
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "kelmcrypt: " << usageMessage(app, std::vector<std::string>(argv + 1, argv + argc), e) << "\n";
    return 2;
  } catch (const UsageError& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 2;
  } catch (const KelmCrypt::Tollvane::VaultError& e) {
    // A key that holds nothing is told apart, for scripts.
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return e.code() == KelmCrypt::Tollvane::VaultError::Code::notFound ? 3 : 1;
  } catch (const CommandError& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is read.
  if (const std::optional<std::string> problem = keepMemoryToItself()) {
    std::cerr << "kelmcrypt: " << *problem << "\n";
    return 1;
  }
  // What run() does not catch: building the command line failed (out of
  // memory), or something threw what is no std::exception. Status 1 with a
  // line, rather than an abort.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "kelmcrypt: an unknown error\n";
  }
  return 1;
}
