// kelmcrypt encrypt / decrypt: strings under an explicit password or under
// one of the agent's key families. Texts and secrets come from standard
// input or files, never from the command line.
#include <map>

#include "Quarnel/Secret.h"
#include "kelmcrypt/KelmCryptor.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;

struct CryptOptions {
  std::string key;
  std::string passwordFile;
  std::string saltFile;
  std::string algorithm = "argon2id";
  std::string input = "-";
  std::string output = "-";
};

Algorithm parseAlgorithm(const std::string& name) {
  if (name == "argon2id" || name == "0") return Algorithm::argon2id;
  if (name == "blake2b" || name == "1") return Algorithm::blake2b;
  throw CommandError("unknown algorithm " + name + " (argon2id or 0, blake2b or 1)");
}

// Cipher text arrives as text: surrounding white space (a final line feed)
// is not part of it.
std::string trimmed(std::string text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  while (!text.empty() && isSpace(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) ++start;
  return text.substr(start);
}

void run(const CryptOptions& options, bool encrypting) {
  const KelmCryptor& cryptor = KelmCryptor::shared();
  if (options.passwordFile == "-" && options.input == "-") {
    throw CommandError("the password and the text cannot both come from standard input: give --in FILE");
  }
  std::string text = readInput(options.input);
  const Quarnel::ScopedWipe wipeText(text);
  if (!encrypting) text = trimmed(std::move(text));

  std::optional<std::string> result;
  if (options.key == "password") {
    if (options.passwordFile.empty()) throw CommandError("--key password needs --password-file FILE (or - for standard input)");
    std::string password = readSecret(options.passwordFile);
    const Quarnel::ScopedWipe wipePassword(password);
    std::string salt = options.saltFile.empty() ? std::string() : readSecret(options.saltFile);
    const Quarnel::ScopedWipe wipeSalt(salt);
    const Algorithm algorithm = parseAlgorithm(options.algorithm);
    result = encrypting ? cryptor.encrypt(text, password, salt, algorithm)
                        : cryptor.decrypt(text, password, salt, algorithm);
  } else if (options.key == "master") {
    result = encrypting ? cryptor.encryptWithMasterKey(text) : cryptor.decryptWithMasterKey(text);
  } else {
    throw CommandError("unknown key family " + options.key);
  }

  std::string output = require(std::move(result), encrypting ? "encryption" : "decryption");
  const Quarnel::ScopedWipe wipeOutput(output);
  if (encrypting) output.push_back('\n');
  writeOutput(options.output, output);
}

void addCryptCommand(CLI::App& app, bool encrypting) {
  auto options = std::make_shared<CryptOptions>();
  CLI::App* command = app.add_subcommand(
      encrypting ? "encrypt" : "decrypt",
      encrypting ? "Encrypt standard input (or --in FILE) and print the cipher text"
                 : "Decrypt the cipher text on standard input (or --in FILE) and print the plain text");
  command->add_option("--key", options->key,
                      "Key family: password (with --password-file, --salt-file, --algorithm) or master")
      ->required()
      ->check(CLI::IsMember({"password", "master"}));
  command->add_option("--password-file", options->passwordFile,
                      "File holding the password (one trailing line feed is ignored); - for standard input");
  command->add_option("--salt-file", options->saltFile, "File holding the salt; empty salt when not given");
  command->add_option("--algorithm", options->algorithm, "argon2id (0, default) or blake2b (1)");
  command->add_option("--in", options->input, "Read the text from FILE instead of standard input");
  command->add_option("--out", options->output, "Write the result to FILE (created 0600) instead of standard output");
  command->callback([options, encrypting] { run(*options, encrypting); });
}

}  // namespace

void addCryptCommands(CLI::App& app) {
  addCryptCommand(app, true);
  addCryptCommand(app, false);
}

}  // namespace KelmCrypt::Tool
