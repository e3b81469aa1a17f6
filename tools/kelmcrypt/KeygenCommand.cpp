// kelmcrypt keygen: each key and salt the key generator makes. Keys are
// printed only because they were asked for; nothing else shows them.
#include <iostream>
#include <map>

#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

// Several of them are keys: held as secrets until printed.
void print(SecretString value) {
  value.push_back('\n');
  writeOutput("-", value);
}

void addGenerator(CLI::App* keygen, const std::string& name, const std::string& description,
                  std::function<SecretString(const SecureKeyGenerator&)> generate) {
  keygen->add_subcommand(name, description)->callback([generate] { print(generate(SecureKeyGenerator())); });
}

void addHashGenerator(CLI::App* keygen, const std::string& name, const std::string& description,
                      std::string (SecureKeyGenerator::*generate)(std::int64_t) const) {
  auto hash = std::make_shared<std::int64_t>(0);
  CLI::App* command = keygen->add_subcommand(name, description);
  command->add_option("hash", *hash, "Signed 64-bit integer")->required();
  command->callback(
      [hash, generate] { print(SecretString::adopt((SecureKeyGenerator().*generate)(*hash))); });
}

}  // namespace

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
               [](const SecureKeyGenerator& g) { return SecretString::adopt(g.generateNewSalt()); });
  addGenerator(keygen, "new-key", "A new random key (a secret)",
               [](const SecureKeyGenerator& g) { return SecretString::adopt(g.generateNewKey()); });
  addGenerator(keygen, "agent-salt", "The agent salt of this machine",
               [](const SecureKeyGenerator& g) { return SecretString::adopt(g.fetchAgentSalt()); });
  addGenerator(keygen, "agent-key", "The agent key from the master vault (a secret)",
               [](const SecureKeyGenerator& g) { return requireNonEmpty(g.fetchAgentKey(), "agent key"); });
}

}  // namespace KelmCrypt::Tool
