// kelmcrypt: the library's command-line tool, for the people who run and
// debug agents. Secrets and texts never come from the command line: they
// are read from standard input or from files.
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/VaultTypes.h"
#include "kelmcrypt/version.h"
#include "tools/kelmcrypt/Cli.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace KelmCrypt::Tool;

  CLI::App app{"kelmcrypt: encryption and key management of the endpoint agent"};
  app.require_subcommand(1);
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

  quietDiagnostics();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const KelmCrypt::Tollvane::VaultError& e) {
    // A key that holds nothing is told apart, for scripts.
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return e.code() == KelmCrypt::Tollvane::VaultError::Code::notFound ? 3 : 1;
  } catch (const UsageError& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 2;
  } catch (const CommandError& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "kelmcrypt: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
