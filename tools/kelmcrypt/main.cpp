// kelmcrypt: the library's command-line tool, for the people who run and
// debug agents. Secrets and texts never come from the command line: they
// are read from standard input or from files.
#include <iostream>
#include <optional>
#include <string>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/VaultTypes.h"
#include "tools/kelmcrypt/Cli.h"

int main(int argc, char** argv) {
  using namespace KelmCrypt::Tool;

  CLI::App app{"kelmcrypt: encryption and key management of the endpoint agent"};
  app.require_subcommand(1);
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

  installDiagnosticSink();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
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
