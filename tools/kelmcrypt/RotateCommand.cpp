// kelmcrypt rotate: new credentials for every vault, with the backup that is
// put back when a step fails, and the recovery of a rotation that was
// interrupted; kelmcrypt rebind: the master vault moved to this machine's
// binding and master-key table after either changed. Master credentials are
// always derived, from this process's settings or from files: never typed.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

using Progress = KelmVaultManager::RotationProgress;
using Step = KelmVaultManager::RotationProgress::Step;

// The parsed rotate options. to holds the --to-... files, and newMaster says whether any of them
// was given.
struct RotateOptions {
  KelmVaultManager::MasterCredentialsSource to;
  bool recover = false;
  bool json = false;

  // Any one of the three files is enough to make the rotation re-key the master vault too.
  bool newMaster() const {
    return !to.masterKeyTableFile.empty() || !to.uuidFile.empty() || !to.bindingSecretFile.empty();
  }
};

// What the rotation reported, for the summary and for the error line.
struct Outcome {
  // Filled in only by ProgressDisplay, from the observer calls. After an exception it holds what
  // happened up to the failure, which failureLine reads through rolledBack.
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
  // shown_ is fixed at construction by whether standard error is a terminal. When it is
  // redirected, show prints nothing, but the counts below are still kept.
  explicit ProgressDisplay(Outcome& outcome) : outcome_(outcome), shown_(::isatty(STDERR_FILENO) == 1) {}

  // Counts and display are updated together here, so the summary's numbers match the steps the
  // library reported.
  void operator()(const Progress& progress) {
    switch (progress.step) {
      case Step::restoredInterrupted:
        outcome_.restoredInterrupted = true;
        show("An interrupted rotation was found: its backup was put back first");
        break;
      case Step::backedUp:
        show("Vault directory backed up to " + displayed(KelmVaultManager::rotationBackupPath()));
        break;
      // countedModule_ is reset at each module start, so the first re-keyed container counts its
      // module once. For example, a module with three containers adds 1 to modulesRekeyed and 3 to
      // containersRekeyed.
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
      // The module name goes into the summary's list of kept records.
      case Step::moduleUnchanged:
        outcome_.recordsKept.emplace_back(progress.module);
        show("    no vault database: record kept");
        break;
      case Step::masterRekeyed:
        outcome_.masterRekeyed = true;
        show("Master vault re-keyed to the new master credentials");
        break;
      // Committing has nothing to show or count: the summary printed afterwards reports it.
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

// Example: plural(1, "module", "modules") gives "1 module", and a count of 0 gives "0 modules".
std::string plural(std::size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

void printSummary(const Outcome& outcome, bool newMaster, bool json) {
  if (json) {
    // master_rekeyed reports newMaster, which is what the options asked for, not
    // outcome.masterRekeyed.
    JsonObject()
        .flag("restored_interrupted", outcome.restoredInterrupted)
        .number("modules_rekeyed", outcome.modulesRekeyed)
        .number("containers_rekeyed", outcome.containersRekeyed)
        .texts("records_kept", outcome.recordsKept)
        .flag("master_rekeyed", newMaster)
        .print();
    return;
  }
  if (outcome.restoredInterrupted) {
    std::cout << "An interrupted rotation was found and rolled back before this one.\n";
  }
  std::cout << "Rotated: " << plural(outcome.modulesRekeyed, "module", "modules") << ", "
            << plural(outcome.containersRekeyed, "container", "containers") << " re-keyed.\n";
  if (!outcome.recordsKept.empty()) {
    // Entries of the master vault with no vault database of their name:
    // the common credential always, and modules that never stored a value.
    std::cout << "Unchanged (master-vault entries with no vault of their own): ";
    for (std::size_t i = 0; i < outcome.recordsKept.size(); ++i) {
      const std::string& name = outcome.recordsKept[i];
      // "Utility" is the only name that gets an explanation in parentheses.
      std::cout << (i == 0 ? "" : ", ") << displayed(name)
                << (name == "Utility" ? " (the common credential, which the agent key comes from)" : "");
    }
    std::cout << ".\n";
  }
  if (newMaster) {
    std::cout << "Master vault: re-keyed; it now opens only in processes that derive the new master "
                 "credentials (the same master-key table and machine binding).\n";
  } else {
    std::cout << "Master vault: credentials unchanged.\n";
  }
}

// Only asks the library to put back a pending backup. recovered is true when it did.
void recover(bool json) {
  const bool recovered = KelmVaultManager::recoverInterruptedRotation();
  if (json) {
    JsonObject().flag("recovered", recovered).print();
    return;
  }
  if (recovered) {
    std::cout << "An interrupted rotation was found: the vault directory was put back from its backup.\n";
  } else {
    std::cout << "No interrupted rotation: nothing to recover.\n";
  }
}

// The line a failed rotation or re-binding ends with: what became of the
// vault directory, and what to do next.
std::string failureLine(const char* what, const std::exception& error, const Outcome& outcome) {
  std::string line = std::string(what) + " failed: " + error.what();
  // A question that cannot be answered (a file that cannot be examined):
  // the line says what it can.
  const auto asked = [](bool (*question)()) {
    // Turns a query that throws into false, so this line still gets built and the check falls
    // through to the next branch.
    try {
      return question();
    } catch (const std::exception&) {
      return false;
    }
  };
  // rolledBack comes from the progress already reported, so it is checked first. A running
  // rotation is checked before a pending one, and otherwise nothing was changed.
  if (outcome.rolledBack) {
    line += "; the vault directory was put back from its backup";
  } else if (asked(&KelmVaultManager::isRotationRunning)) {
    // Checked before the record: a rotation that runs has a record too,
    // which it removes itself, and a recovery would only wait for it.
    line += "; another process is rotating the vault directory now and nothing was changed here: wait for it to "
            "finish, or run again later";
  } else if (asked(&KelmVaultManager::isRotationPending)) {
    // The record of a rotation that no longer runs (docs/rotation.md): a
    // backup is still waiting to be put back.
    line += "; the backup could not be put back and stays beside the vault directory: run kelmcrypt rotate "
            "--recover";
  } else {
    line += "; nothing was changed";
  }
  return line;
}

void rotate(const RotateOptions& options) {
  // Usage is checked before requireInstallation, so a bad combination of options is reported as a
  // usage error even when there is no installation.
  if (options.recover && options.newMaster()) throw UsageError("--recover takes no --to-... option");
  requireInstallation();
  if (options.recover) {
    recover(options.json);
    return;
  }
  Outcome outcome;
  ProgressDisplay display(outcome);
  // The lambda holds display by reference. display and outcome live on this frame for the whole
  // library call, including while an exception unwinds to the catch below.
  const auto observer = [&display](const Progress& progress) { display(progress); };
  try {
    if (options.newMaster()) {
      KelmVaultManager::rotateVaultKeysToMaster(options.to, observer);
    } else {
      // No master credentials are passed here. The summary then reports the master vault's
      // credentials as unchanged.
      KelmVaultManager::rotateVaultKeys(std::nullopt, observer);
    }
  } catch (const std::exception& error) {
    // The library's exception becomes a CommandError whose text also says what became of the vault
    // directory, based on outcome up to the failure.
    throw CommandError(failureLine("rotation", error, outcome));
  }
  // Only reached after the library returned without throwing.
  printSummary(outcome, options.newMaster(), options.json);
}

void rebind(const KelmVaultManager::MasterCredentialsSource& from, bool json) {
  // At least one --from-... file is needed, and it is checked before the installation is.
  if (from.masterKeyTableFile.empty() && from.uuidFile.empty() && from.bindingSecretFile.empty()) {
    throw UsageError("say what the master vault was sealed for: --from-uuid-file, --from-binding-file or "
                       "--from-master-table FILE");
  }
  requireInstallation();
  Outcome outcome;
  ProgressDisplay display(outcome);
  try {
    // The same display and outcome bookkeeping as in rotate. A found interrupted rotation sets
    // restoredInterrupted here too.
    KelmVaultManager::rebindMasterVault(from, [&display](const Progress& progress) { display(progress); });
  } catch (const std::exception& error) {
    throw CommandError(failureLine("re-binding", error, outcome));
  }
  // master_rebound is always true, because every failure threw above. machine_binding is read
  // after the re-binding.
  if (json) {
    JsonObject()
        .flag("restored_interrupted", outcome.restoredInterrupted)
        .flag("master_rebound", true)
        .text("machine_binding", SecureKeyGenerator::describeMachineBinding())
        .print();
    return;
  }
  if (outcome.restoredInterrupted) {
    std::cout << "An interrupted rotation was found and rolled back before this re-binding.\n";
  }
  std::cout << "Master vault: re-bound to this machine (" << SecureKeyGenerator::describeMachineBinding()
            << "); module vaults unchanged.\n";
}

}  // namespace

void addRotateCommand(CLI::App& app) {
  // Shared between the CLI11 options that write into it and the callback that reads it after
  // parsing.
  auto options = std::make_shared<RotateOptions>();
  CLI::App* command = app.add_subcommand(
      "rotate",
      "Give every vault new credentials, all or nothing (the vault directory is backed up first and put back "
      "on failure); with --to-..., re-key the master vault too, to credentials derived from those files");
  // The three --to-... options write into options->to. newMaster and the --recover check look at
  // whether these strings are empty.
  command->add_option("--to-master-table", options->to.masterKeyTableFile,
                      "Re-key the master vault to the master key of this master-key table (49 integers, as "
                      "KELMCRYPT_MASTER_KEY_TABLE takes); later commands need KELMCRYPT_MASTER_KEY_TABLE=FILE");
  command->add_option("--to-uuid-file", options->to.uuidFile,
                      "Re-key the master vault to the agent salt of the UUID in this file");
  command->add_option("--to-binding-file", options->to.bindingSecretFile,
                      "Re-key the master vault to the agent salt of this binding secret");
  command->add_flag("--recover", options->recover,
                    "Only finish an interrupted rotation: put its backup back if one is pending");
  command->add_flag("--json", options->json,
                    "Print the summary as a JSON object: restored_interrupted, modules_rekeyed, containers_rekeyed, "
                    "records_kept, master_rekeyed (with --recover: recovered)");
  // Runs after CLI11 has parsed the options, so rotate sees their final values.
  command->callback([options] { rotate(*options); });

  // rebind has its own state, separate from rotate's: from and json.
  auto from = std::make_shared<KelmVaultManager::MasterCredentialsSource>();
  CLI::App* rebindCommand = app.add_subcommand(
      "rebind",
      "Move the master vault to this machine's binding and master-key table after either changed: open it "
      "with the old ones given as files, re-key it, check that it opens, then commit (backed up as a rotation)");
  rebindCommand->add_option("--from-uuid-file", from->uuidFile, "The old machine's UUID, in a file");
  rebindCommand->add_option("--from-binding-file", from->bindingSecretFile, "The old binding secret file");
  rebindCommand->add_option("--from-master-table", from->masterKeyTableFile, "The old master-key table file");
  auto json = std::make_shared<bool>(false);
  rebindCommand->add_flag("--json", *json,
                          "Print a JSON object: restored_interrupted, master_rebound, machine_binding");
  // Both pointers are copied into the callback, which keeps their objects alive after this
  // function returns.
  rebindCommand->callback([from, json] { rebind(*from, *json); });
}

}  // namespace KelmCrypt::Tool
