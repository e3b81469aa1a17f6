// kelmcrypt keygen: each key and salt the key generator makes. Keys are
// printed only because they were asked for; nothing else shows them.
#include <iostream>
#include <map>

#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"

namespace KelmCrypt::Tool {

namespace {

// Filled in by CLI11 while it parses. newline matters only to plain output, because --json
// excludes it.
struct PrintOptions {
  bool json = false;
  NewlineOption newline;
};

// Several of them are keys: held as secrets until printed.
void print(const std::string& generator, const Secret& value, const PrintOptions& options) {
  if (options.json) {
    JsonObject().text("generator", generator).text("value", value).print();
    return;
  }
  // Plain output is the bare value, followed by whatever the --newline choice decides.
  writeValue("-", value, options.newline);
}

// A generator's command with the options every one of them takes.
CLI::App* addGeneratorCommand(CLI::App* keygen, const std::string& name, const std::string& description,
                              PrintOptions& options) {
  CLI::App* command = keygen->add_subcommand(name, description);
  // The flag writes straight into options.json, which must outlive parsing. The callers guarantee
  // this with shared_ptr.
  CLI::Option* json = command->add_flag("--json", options.json, "Print a JSON object: generator, value");
  addNewlineOption(command, options.newline);
  // The lookup relies on addNewlineOption naming its option --newline. excludes makes CLI11 reject
  // a command line that gives both options.
  command->get_option("--newline")->excludes(json);
  return command;
}

void addGenerator(CLI::App* keygen, const std::string& name, const std::string& description,
                  const std::function<Secret(const SecureKeyGenerator&)>& generate) {
  // Held in a shared_ptr so that the callback, which runs after this function has returned, reads
  // the same object CLI11 filled in.
  auto options = std::make_shared<PrintOptions>();
  addGeneratorCommand(keygen, name, description, *options)->callback([name, generate, options] {
    // Each run uses a fresh SecureKeyGenerator, and generate's Secret goes straight to print.
    print(name, generate(SecureKeyGenerator()), *options);
  });
}

void addHashGenerator(CLI::App* keygen, const std::string& name, const std::string& description,
                      std::string (SecureKeyGenerator::*generate)(std::int64_t) const) {
  // Shared for the same reason as options. Because "hash" is required, CLI11 rejects the command
  // before the callback if the hash is not given.
  auto hash = std::make_shared<std::int64_t>(0);
  auto options = std::make_shared<PrintOptions>();
  CLI::App* command = addGeneratorCommand(keygen, name, description, *options);
  command->add_option("hash", *hash, "Signed 64-bit integer")->required();
  command->callback([name, hash, generate, options] {
    // generate points to a const member function that takes the hash and returns a std::string.
    // Secret::adopt takes that string over.
    print(name, Secret::adopt((SecureKeyGenerator().*generate)(*hash)), *options);
  });
}

}  // namespace

// Registers keygen with one subcommand per generator. require_subcommand(1) makes exactly one
// generator run per invocation.
void addKeygenCommand(CLI::App& app) {
  CLI::App* keygen = app.add_subcommand("keygen", "Print a key or salt of the key generator");
  keygen->require_subcommand(1);
  addGenerator(keygen, "master-key", "The master key (a secret)",
               [](const SecureKeyGenerator& g) { return requireNonEmpty(g.fetchMasterKey(), "master key"); });
  addGenerator(keygen, "server-salt", "The server salt from the server information file",
               [](const SecureKeyGenerator& g) { return requireNonEmpty(g.fetchServerSalt(), "server salt"); });
  addHashGenerator(keygen, "server-salt-from-hash", "The server salt of a hash", &SecureKeyGenerator::generateServerSalt);
  addHashGenerator(keygen, "salt-from-hash", "The salt of a hash", &SecureKeyGenerator::generateSalt);
  addGenerator(keygen, "new-salt", "A salt from the current time",
               [](const SecureKeyGenerator& g) { return Secret::adopt(g.generateNewSalt()); });
  addGenerator(keygen, "new-key", "A new random key (a secret)",
               [](const SecureKeyGenerator& g) { return g.generateNewKeySecret(); });
  addGenerator(keygen, "agent-salt", "The agent salt of this machine (a secret: it holds the machine binding's endpoint key)",
               [](const SecureKeyGenerator& g) { return requireNonEmpty(g.fetchAgentSalt(), "agent salt"); });
  addGenerator(keygen, "agent-key", "The agent key from the master vault (a secret)",
               [](const SecureKeyGenerator& g) { return requireNonEmpty(g.fetchAgentKey(), "agent key"); });
}

}  // namespace KelmCrypt::Tool
