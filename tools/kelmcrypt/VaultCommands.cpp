// kelmcrypt vault: the agent's vaults, one per module and submodule. Values
// travel on standard input and output, never on the command line.
#include <unistd.h>

#include <iostream>

#include "Quarnel/Secret.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "tools/kelmcrypt/Cli.h"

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
};

void addAddress(CLI::App* command, VaultOptions& options, bool withKey) {
  command->add_option("module", options.module, "Module (the vault)")->required();
  command->add_option("submodule", options.submodule, "Submodule (the container)")->required();
  if (withKey) command->add_option("key", options.key, "Key of the entry")->required();
}

void put(const VaultOptions& options) {
  std::string value = readInput(options.input);
  const Quarnel::ScopedWipe wipe(value);
  if (!options.raw && !value.empty() && value.back() == '\n') value.pop_back();
  KelmVaultManager(options.module, options.submodule).store(value, options.key);
}

void get(const VaultOptions& options) {
  std::string value = KelmVaultManager(options.module, options.submodule).retrieveValue(options.key);
  const Quarnel::ScopedWipe wipe(value);
  if (!options.raw) value.push_back('\n');
  writeOutput("-", value);
}

void list(const VaultOptions& options) {
  if (options.master && (!options.module.empty() || !options.submodule.empty())) {
    throw CommandError("give either --master or a module and submodule");
  }
  if (!options.master && (options.module.empty() || options.submodule.empty())) {
    throw CommandError("give a module and submodule, or --master for the modules the master vault knows");
  }
  const std::vector<std::string> keys = options.master
                                            ? KelmVaultManager(KelmVaultManager::MasterVault{}).retrieveKeys()
                                            : KelmVaultManager(options.module, options.submodule).retrieveKeys();
  for (const std::string& key : keys) std::cout << displayed(key) << "\n";
}

void remove(const VaultOptions& options) { KelmVaultManager(options.module, options.submodule).remove(options.key); }

void wipe(const VaultOptions& options) {
  if (!options.yes) throw CommandError("wipe removes every entry of the vault: add --yes to confirm");
  KelmVaultManager(options.module, options.submodule).wipeAll();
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
  putCommand->add_flag("--raw", options->raw, "Keep a final line feed as part of the value");
  putCommand->callback([options] { put(*options); });

  CLI::App* getCommand = vault->add_subcommand("get", "Print the value stored under KEY");
  addAddress(getCommand, *options, true);
  getCommand->add_flag("--raw", options->raw, "Print the value without a final line feed");
  getCommand->callback([options] { get(*options); });

  CLI::App* listCommand = vault->add_subcommand("list", "Print the keys of a vault, one per line");
  listCommand->add_option("module", options->module, "Module (the vault)");
  listCommand->add_option("submodule", options->submodule, "Submodule (the container)");
  listCommand->add_flag("--master", options->master, "List the modules that have a credentials record");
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
