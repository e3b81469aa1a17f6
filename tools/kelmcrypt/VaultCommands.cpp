// kelmcrypt vault: the agent's vaults, one per module and submodule. Values
// travel on standard input and output, never on the command line.
#include <unistd.h>

#include <iostream>

#include "kelmcrypt/KelmVaultManager.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

struct VaultOptions {
  std::string module;
  std::string submodule;
  std::string key;
  std::string input = "-";
  bool raw = false;
  bool master = false;
  bool yes = false;
  bool allowEmpty = false;
  bool json = false;
  NewlineOption newline;
};

// Reading, deleting and wiping act on what exists: a mistyped module or
// submodule is "not found", and nothing (no directory, vault, record or
// module) is created for it.
KelmVaultManager existingVault(const VaultOptions& options) {
  return KelmVaultManager(options.module, options.submodule, KelmVaultManager::ExistingOnly{});
}

void addAddress(CLI::App* command, VaultOptions& options, bool withKey) {
  command->add_option("module", options.module, "Module (the vault)")->required();
  command->add_option("submodule", options.submodule, "Submodule (the container)")->required();
  if (withKey) command->add_option("key", options.key, "Key of the entry")->required();
}

void put(const VaultOptions& options) {
  requireInstallation();
  const Secret value =
      readValue(options.input, options.raw, {std::string("value of ") + displayed(options.key), true, false});
  // An empty value is almost always an input that went wrong (a missing
  // file piped in); storing it would replace the secret.
  if (value.empty() && !options.allowEmpty) {
    throw CommandError("refusing to store an empty value (the input was empty): add --allow-empty to store one");
  }
  KelmVaultManager(options.module, options.submodule).store(value, options.key);
}

void get(const VaultOptions& options) {
  requireInstallation();
  const Secret value = existingVault(options).retrieveSecret(options.key);
  if (options.json) {
    JsonObject()
        .text("module", options.module)
        .text("submodule", options.submodule)
        .text("key", options.key)
        .base64("value_base64", value)
        .print();
    return;
  }
  // --raw, from before --newline, still means no newline at all.
  writeValue("-", value, options.raw ? NewlineOption{"no"} : options.newline);
}

void list(const VaultOptions& options) {
  if (options.master && (!options.module.empty() || !options.submodule.empty())) {
    throw UsageError("give either --master or a module and submodule");
  }
  if (!options.master && (options.module.empty() || options.submodule.empty())) {
    throw UsageError("give a module and submodule, or --master for the modules the master vault knows");
  }
  requireInstallation();
  // listKeys, not retrieveKeys: a vault that cannot be read must not look
  // empty.
  const std::vector<std::string> keys =
      options.master
          ? KelmVaultManager(KelmVaultManager::MasterVault{}, KelmVaultManager::ExistingOnly{}).listKeys()
          : existingVault(options).listKeys();
  if (options.json) {
    // The master vault is the container KeyChain of the vault Master, whose
    // keys are the modules.
    JsonObject()
        .text("module", options.master ? "Master" : options.module)
        .text("submodule", options.master ? "KeyChain" : options.submodule)
        .texts("keys", keys)
        .print();
    return;
  }
  for (const std::string& key : keys) std::cout << displayed(key) << "\n";
}

void remove(const VaultOptions& options) {
  requireInstallation();
  existingVault(options).remove(options.key);
}

void wipe(const VaultOptions& options) {
  if (!options.yes) throw UsageError("wipe removes every entry of the vault: add --yes to confirm");
  requireInstallation();
  existingVault(options).wipeAll();
}

}  // namespace

void addVaultCommands(CLI::App& app) {
  CLI::App* vault = app.add_subcommand("vault", "Store, read, list, delete and wipe vault entries");
  vault->require_subcommand(1);
  auto options = std::make_shared<VaultOptions>();

  CLI::App* putCommand =
      vault->add_subcommand("put", "Store the value on standard input (or --in FILE) under KEY");
  addAddress(putCommand, *options, true);
  putCommand->add_option("--in", options->input, "Read the value from FILE");
  putCommand->add_flag("--raw", options->raw, "Keep a final LF or CRLF as part of the value");
  putCommand->add_flag("--allow-empty", options->allowEmpty, "Store an empty value (refused otherwise)");
  putCommand->callback([options] { put(*options); });

  CLI::App* getCommand = vault->add_subcommand("get", "Print the value stored under KEY");
  addAddress(getCommand, *options, true);
  CLI::Option* newline = getCommand
                             ->add_option("--newline", options->newline.mode,
                                          "End the value written with a newline: auto (only on a terminal), yes, no")
                             ->check(CLI::IsMember({"auto", "yes", "no"}))
                             ->capture_default_str();
  getCommand->add_flag("--raw", options->raw, "The same as --newline=no")->excludes(newline);
  getCommand->add_flag("--json", options->json, "Print a JSON object: module, submodule, key, value_base64")
      ->excludes(newline);
  getCommand->callback([options] { get(*options); });

  CLI::App* listCommand = vault->add_subcommand("list", "Print the keys of a vault, one per line");
  listCommand->add_option("module", options->module, "Module (the vault)");
  listCommand->add_option("submodule", options->submodule, "Submodule (the container)");
  listCommand->add_flag("--master", options->master, "List the modules that have a credentials record");
  listCommand->add_flag("--json", options->json, "Print a JSON object: module, submodule, keys");
  listCommand->callback([options] { list(*options); });

  CLI::App* deleteCommand = vault->add_subcommand("delete", "Remove KEY from the vault");
  addAddress(deleteCommand, *options, true);
  deleteCommand->callback([options] { remove(*options); });

  CLI::App* wipeCommand = vault->add_subcommand("wipe", "Remove every entry of the vault");
  addAddress(wipeCommand, *options, false);
  wipeCommand->add_flag("--yes", options->yes, "Confirm that every entry goes");
  wipeCommand->callback([options] { wipe(*options); });
}

}  // namespace KelmCrypt::Tool
