// kelmcrypt rotate: new credentials for every vault, with the backup that is
// put back when a step fails, and the recovery of a rotation that was
// interrupted. New master credentials come from files or standard input,
// never from the command line.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Quarnel/Secret.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

struct RotateOptions {
  std::string passwordFile;
  std::string saltFile;
  bool recover = false;
};

// What the rotation reported, for the summary and for the error line.
struct Outcome {
  bool restoredInterrupted = false;
  bool rolledBack = false;
  bool masterRekeyed = false;
  std::size_t modulesRekeyed = 0;
  std::size_t containersRekeyed = 0;
  std::vector<std::string> recordsKept;
};

// Progress lines go to standard error, and only to a person watching it.
class ProgressDisplay {
 public:
  explicit ProgressDisplay(Outcome& outcome) : outcome_(outcome), shown_(::isatty(STDERR_FILENO) == 1) {}

  void operator()(const Progress& progress) {
    switch (progress.step) {
      case Step::restoredInterrupted:
        outcome_.restoredInterrupted = true;
        show("An interrupted rotation was found: its backup was put back first");
        break;
      case Step::backedUp:
        show("Vault directory backed up to " + displayed(KelmAgent::vaultPath()) + ".backup");
        break;
      case Step::moduleStarted:
        show("[" + std::to_string(progress.moduleIndex) + "/" + std::to_string(progress.moduleCount) + "] " +
             displayed(progress.module));
        countedModule_ = false;
        break;
      case Step::containerRekeyed:
        if (!countedModule_) ++outcome_.modulesRekeyed;
        countedModule_ = true;
        ++outcome_.containersRekeyed;
        show("    " + displayed(progress.container) + " re-keyed");
        break;
      case Step::moduleUnchanged:
        outcome_.recordsKept.emplace_back(progress.module);
        show("    no vault database: record kept");
        break;
      case Step::masterRekeyed:
        outcome_.masterRekeyed = true;
        show("Master vault re-keyed to the new master credentials");
        break;
      case Step::committed:
        break;
      case Step::rolledBack:
        outcome_.rolledBack = true;
        show("A step failed: the vault directory was put back from its backup");
        break;
    }
  }

 private:
  void show(const std::string& line) const {
    if (shown_) std::cerr << line << std::endl;
  }

  Outcome& outcome_;
  bool shown_;
  bool countedModule_ = false;
};

std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void printSummary(const Outcome& outcome, bool newMaster) {
  if (outcome.restoredInterrupted) {
    std::cout << "An interrupted rotation was found and rolled back before this one.\n";
  }
  std::cout << "Rotated: " << plural(outcome.modulesRekeyed, "module", "modules") << ", "
            << plural(outcome.containersRekeyed, "container", "containers") << " re-keyed.\n";
  if (!outcome.recordsKept.empty()) {
    std::cout << "Kept (no vault database): ";
    for (std::size_t i = 0; i < outcome.recordsKept.size(); ++i) {
      std::cout << (i == 0 ? "" : ", ") << displayed(outcome.recordsKept[i]);
    }
    std::cout << ".\n";
  }
  if (newMaster) {
    std::cout << "Master vault: re-keyed; it now opens only with the new master credentials.\n";
  } else {
    std::cout << "Master vault: credentials unchanged.\n";
  }
}

void recover() {
  if (KelmVaultManager::recoverInterruptedRotation()) {
    std::cout << "An interrupted rotation was found: the vault directory was put back from its backup.\n";
  } else {
    std::cout << "No interrupted rotation: nothing to recover.\n";
  }
}

void rotate(const RotateOptions& options) {
  requireInstallation();
  if (options.recover) {
    if (!options.passwordFile.empty() || !options.saltFile.empty()) {
      throw CommandError("--recover takes no master password or salt");
    }
    recover();
    return;
  }
  if (options.passwordFile.empty() != options.saltFile.empty()) {
    throw CommandError("give both --master-password-file and --master-salt-file, or neither");
  }
  if (!options.passwordFile.empty() && options.passwordFile == "-" && options.saltFile == "-") {
    throw CommandError("the master password and salt cannot both come from standard input: give a file for one");
  }

  std::optional<Tollvane::VaultCredentials> newMaster;
  if (!options.passwordFile.empty()) {
    std::string password = readSecret(options.passwordFile);
    const Quarnel::ScopedWipe wipePassword(password);
    std::string salt = readSecret(options.saltFile);
    const Quarnel::ScopedWipe wipeSalt(salt);
    if (password.empty()) throw CommandError("the new master password is empty");
    newMaster.emplace(password, salt, Quarnel::CipherAlgorithm::blake2b);
  }

  Outcome outcome;
  ProgressDisplay display(outcome);
  try {
    KelmVaultManager::rotateVaultKeys(newMaster, [&display](const Progress& progress) { display(progress); });
  } catch (const std::exception& error) {
    std::string line = std::string("rotation failed: ") + error.what();
    std::error_code ignored;
    if (outcome.rolledBack) {
      line += "; the vault directory was put back from its backup";
    } else if (std::filesystem::exists(KelmAgent::vaultPath() + ".rotating", ignored)) {
      // The record of a rotation under way (docs/rotation.md): a backup is
      // still waiting to be put back.
      line += "; the backup could not be put back and stays beside the vault directory: run kelmcrypt rotate "
              "--recover";
    } else {
      line += "; nothing was changed";
    }
    throw CommandError(line);
  }
  printSummary(outcome, newMaster.has_value());
}

}  // namespace

void addRotateCommand(CLI::App& app) {
  auto options = std::make_shared<RotateOptions>();
  CLI::App* command = app.add_subcommand(
      "rotate",
      "Give every vault new credentials, all or nothing (the vault directory is backed up first and put back "
      "on failure); with new master credentials, re-key the master vault too");
  command->add_option("--master-password-file", options->passwordFile,
                      "File holding the new master password (one trailing line feed is ignored); - for standard "
                      "input. Without it the master vault keeps its credentials");
  command->add_option("--master-salt-file", options->saltFile,
                      "File holding the new master salt; - for standard input. Goes with --master-password-file");
  command->add_flag("--recover", options->recover,
                    "Only finish an interrupted rotation: put its backup back if one is pending");
  command->callback([options] { rotate(*options); });
}

}  // namespace KelmCrypt::Tool
