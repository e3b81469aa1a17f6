// kelmcrypt encrypt / decrypt / decrypt-token: strings under an explicit
// password, under one of the agent's key families or for a service module,
// and authentication tokens under a master-key-encrypted dynamic key. Texts
// and secrets come from standard input or files, never from the command line.
#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/Failure.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "kelmcrypt/ServiceModule.h"
#include "tools/kelmcrypt/Cli.h"
#include "tools/kelmcrypt/Conventions.h"
#include "tools/kelmcrypt/Usage.h"

namespace KelmCrypt::Tool {

namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;
using FamilyOperation = std::optional<std::string> (KelmCryptor::*)(std::string_view) const;

// The key families the tool offers, by the name --key takes. A family
// without an encryption (the dynamic key only opens) has none.
struct Family {
  const char* name;
  FamilyOperation encrypt;
  FamilyOperation decrypt;
};

constexpr Family families[] = {
    {"master", &KelmCryptor::encryptWithMasterKey, &KelmCryptor::decryptWithMasterKey},
    {"master-salted", &KelmCryptor::encryptWithMasterKeyAndSalt, &KelmCryptor::decryptWithMasterKeyAndSalt},
    {"setup", &KelmCryptor::encryptWithSetupKey, &KelmCryptor::decryptWithSetupKey},
    {"agent", &KelmCryptor::encryptWithAgentKey, &KelmCryptor::decryptWithAgentKey},
    {"agent-salted", &KelmCryptor::encryptWithAgentKeyAndSalt, &KelmCryptor::decryptWithAgentKeyAndSalt},
    {"approval-salted", &KelmCryptor::encryptWithApprovalKeyAndSalt, &KelmCryptor::decryptWithApprovalKeyAndSalt},
    {"dynamic", nullptr, &KelmCryptor::decryptWithDynamicKey},
    {"dynamic-salted", nullptr, &KelmCryptor::decryptWithDynamicKeyAndSalt},
};

constexpr std::string_view modulePrefix = "module:";

// Every name --key takes: the explicit password, the families, and
// "module:" with each service module's name.
std::vector<std::string> keyNames() {
  std::vector<std::string> names{"password"};
  for (const Family& family : families) names.emplace_back(family.name);
  for (const ServiceModule module : ServiceModules::allCases) {
    names.push_back(std::string(modulePrefix) + std::string(ServiceModules::name(module)));
  }
  return names;
}

// The check of --key: one of keyNames(), exactly; for a slip, the name it
// is closest to (module names are upper case: SOM, not som).
CLI::Validator keyNameCheck() {
  const std::vector<std::string> names = keyNames();
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ",") + name;
  return CLI::Validator(
      [names, listed](const std::string& value) -> std::string {
        if (std::find(names.begin(), names.end(), value) != names.end()) return {};
        std::string message = "no key " + value;
        if (const std::optional<std::string> match = closestMatch(value, names)) {
          message += sameButForCase(*match, value) ? " (key names are case-sensitive: " + *match + ")"
                                                   : " (did you mean " + *match + "?)";
        }
        std::string spaced = listed;
        for (std::size_t comma = spaced.find(','); comma != std::string::npos; comma = spaced.find(',', comma + 2)) {
          spaced.insert(comma + 1, " ");
        }
        return message + "; the keys are " + spaced;
      },
      "{" + listed + "}");
}

std::optional<ServiceModule> moduleNamed(std::string_view key) {
  if (key.substr(0, modulePrefix.size()) != modulePrefix) return std::nullopt;
  for (const ServiceModule module : ServiceModules::allCases) {
    if (key.substr(modulePrefix.size()) == ServiceModules::name(module)) return module;
  }
  return std::nullopt;
}

// The families whose key or salt is the server salt. The library seals
// under an empty salt when the server information file cannot be read
// (only the setup key fails then); the tool refuses instead, since such a
// text opens under the unsalted family and no agent reads it.
bool needsServerSalt(const std::string& key) {
  return key == "master-salted" || key == "setup" || key == "approval-salted" || key == "dynamic-salted" ||
         key.starts_with(modulePrefix);
}

void requireServerSalt(const std::string& key) {
  if (!SecureKeyGenerator().fetchServerSaltSecret().empty()) return;
  throw CommandError(lastFailureReason() + "; --key " + key +
                     " needs the server salt: write the server information file with kelmcrypt --base-path " +
                     KelmAgent::basePath() + " init --server-info-only --install-time SECONDS");
}

// What stores the vault entry a family found absent, as the exact command.
std::string remedyOfAbsentKey(const std::string& key) {
  if (key == "approval-salted") return "; store the approval key with: kelmcrypt vault put Agent Security ApprovalKey";
  if (key == "dynamic" || key == "dynamic-salted") {
    return "; store the dynamic key with: kelmcrypt vault put Agent Security DynamicKey";
  }
  if (key.starts_with(modulePrefix)) {
    const std::string module = key.substr(modulePrefix.size());
    return "; a module's key takes two entries of the vault Agent KeyShare: kelmcrypt vault put Agent KeyShare " +
           module + " (its value: the name of the entry that holds the password, " + module +
           "Key say), then kelmcrypt vault put Agent KeyShare " + module + "Key (its value: the password)";
  }
  return {};
}

struct CryptOptions {
  std::string key;
  std::string passwordFile;
  std::string saltFile;
  std::optional<std::string> algorithm;
  std::string input = "-";
  std::string output = "-";
  bool raw = false;
  NewlineOption newline;
};

Algorithm parseAlgorithm(const std::string& name) {
  if (name == "argon2id" || name == "0") return Algorithm::argon2id;
  if (name == "blake2b" || name == "1") return Algorithm::blake2b;
  throw UsageError("unknown algorithm " + name + " (argon2id or 0, blake2b or 1)");
}

std::string algorithmName(Algorithm algorithm) {
  return algorithm == Algorithm::argon2id ? "argon2id (0)" : "blake2b (1)";
}

// Cipher text arrives as text: surrounding white space (a final line feed)
// is not part of it. Trimmed in place.
void trim(Secret& text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  const std::string_view view = text;
  std::size_t begin = 0;
  std::size_t end = view.size();
  while (end > begin && isSpace(view[end - 1])) --end;
  while (begin < end && isSpace(view[begin])) ++begin;
  text.keep(begin, end);
}

// The algorithm a decryption under an explicit password uses: the one the
// text records, which --algorithm may repeat but not contradict. A text that
// names none (not a cipher text of this library) is handed to the cipher
// under the algorithm asked for, or the first, and refused there with the
// reason.
Algorithm decryptionAlgorithm(const CryptOptions& options, std::string_view text) {
  const std::optional<Algorithm> recorded = KelmCryptor::recordedAlgorithm(text);
  const std::optional<Algorithm> asked =
      options.algorithm ? std::optional<Algorithm>(parseAlgorithm(*options.algorithm)) : std::nullopt;
  if (recorded && asked && *recorded != *asked) {
    throw CommandError(std::string("the text was sealed with ") + algorithmName(*recorded) + ", but --algorithm " +
                       algorithmName(*asked) + " was given");
  }
  return recorded ? *recorded : asked.value_or(Algorithm::argon2id);
}

// Options that only the explicit password takes are usage errors with any
// other key: silently ignoring a password file would mislead whoever gave it.
void requireOptionsOfTheKey(const CLI::App* command, const CryptOptions& options) {
  if (options.key == "password") {
    if (options.passwordFile.empty()) {
      throw UsageError("--key password needs --password-file FILE (or - for standard input)");
    }
    return;
  }
  const std::string because = "to --key " + options.key + " (only to --key password)";
  for (const char* option : {"--password-file", "--salt-file", "--algorithm"}) requireAbsent(command, option, because);
}

void run(const CLI::App* command, const CryptOptions& options, bool encrypting) {
  requireOptionsOfTheKey(command, options);
  const KelmCryptor& cryptor = KelmCryptor::shared();
  if (options.input == "-" && (options.passwordFile == "-" || options.saltFile == "-")) {
    throw UsageError("the password or salt and the text cannot both come from standard input: give --in FILE");
  }
  if (options.passwordFile == "-" && options.saltFile == "-") {
    throw UsageError("the password and the salt cannot both come from standard input");
  }
  // The password and salt first: at a terminal they are asked for before
  // the text.
  Secret password;
  Secret salt;
  if (options.key == "password") {
    // A new password is typed twice: a mistake nobody saw would seal the
    // text under a password nobody knows.
    password = readValue(options.passwordFile, options.raw, {"password", true, encrypting});
    if (!options.saltFile.empty()) salt = readValue(options.saltFile, options.raw, {"salt", true, encrypting});
  }
  Secret text = encrypting ? readValue(options.input, options.raw, {"text to encrypt", true, false})
                           : readValue(options.input, true, {"cipher text", false, false});
  if (!encrypting) trim(text);

  std::optional<std::string> result;
  if (options.key == "password") {
    const Algorithm algorithm = encrypting ? parseAlgorithm(options.algorithm.value_or("argon2id"))
                                           : decryptionAlgorithm(options, text);
    result = encrypting ? cryptor.encrypt(text, password, salt, algorithm)
                        : cryptor.decrypt(text, password, salt, algorithm);
  } else if (const std::optional<ServiceModule> module = moduleNamed(options.key)) {
    requireInstallation();
    requireServerSalt(options.key);
    const KelmModuleCryptor moduleCryptor(*module);
    result = encrypting ? moduleCryptor.encrypt(text) : moduleCryptor.decrypt(text);
  } else {
    const auto family = std::find_if(std::begin(families), std::end(families),
                                     [&](const Family& f) { return options.key == f.name; });
    if (family == std::end(families)) throw UsageError("unknown key family " + options.key);
    // The master key comes from the table alone; every other family reads
    // the installation (its server information file or its vaults).
    if (options.key != "master") requireInstallation();
    if (needsServerSalt(options.key)) requireServerSalt(options.key);
    const FamilyOperation operation = encrypting ? family->encrypt : family->decrypt;
    if (operation == nullptr) {
      throw UsageError("the " + options.key + " key only decrypts: there is no encryption under it");
    }
    result = (cryptor.*operation)(text);
  }

  if (!result) {
    const std::optional<Failure> failure = lastFailure();
    const std::string reason = failure ? failure->description : (encrypting ? "encryption" : "decryption") +
                                                                    std::string(" failed");
    throw CommandError(reason + (failure && failure->code == FailureCode::notFound ? remedyOfAbsentKey(options.key)
                                                                                   : std::string()));
  }
  const Secret output = require(std::move(result), encrypting ? "encryption" : "decryption");
  writeValue(options.output, output, options.newline);
}

void addCryptCommand(CLI::App& app, bool encrypting) {
  auto options = std::make_shared<CryptOptions>();
  CLI::App* command = app.add_subcommand(
      encrypting ? "encrypt" : "decrypt",
      encrypting ? "Encrypt standard input (or --in FILE) and print the cipher text"
                 : "Decrypt the cipher text on standard input (or --in FILE) and print the plain text");
  command->add_option("--key", options->key,
                      "Key: password (with --password-file, --salt-file, --algorithm), a key family (master, "
                      "master-salted, setup, agent, agent-salted, approval-salted; for decryption also dynamic, "
                      "dynamic-salted) or a service module (module:SOM, module:FRAMEWORK)")
      ->required()
      ->check(keyNameCheck());
  command->add_option("--password-file", options->passwordFile,
                      encrypting ? "File holding the password; - for standard input (asked for twice, without "
                                   "echo, on a terminal)"
                                 : "File holding the password; - for standard input (asked for without echo on a "
                                   "terminal)");
  command->add_option("--salt-file", options->saltFile,
                      "File holding the salt; - for standard input; empty salt when not given");
  command->add_option("--algorithm", options->algorithm,
                      encrypting ? "argon2id (0, default) or blake2b (1)"
                                 : "argon2id (0) or blake2b (1): must be the one the text records (read from "
                                   "the text when not given)")
      ->check(CLI::IsMember({"argon2id", "blake2b", "0", "1"}));
  command->add_option("--in", options->input,
                      encrypting ? "Read the text from FILE instead of standard input"
                                 : "Read the cipher text from FILE instead of standard input");
  command->add_option("--out", options->output, "Write the result to a new regular file FILE (mode 0600, replacing a regular file there) instead of standard output");
  command->add_flag("--raw", options->raw,
                    encrypting ? "Keep a final LF or CRLF of the text, the password and the salt as part of them"
                               : "Keep a final LF or CRLF of the password and the salt as part of them");
  addNewlineOption(command, options->newline);
  command->callback([command, options, encrypting] { run(command, *options, encrypting); });
}

struct TokenOptions {
  std::string dynamicKeyFile;
  std::string input = "-";
  std::string output = "-";
  NewlineOption newline;
};

void runDecryptToken(const TokenOptions& options) {
  if (options.dynamicKeyFile == "-" && options.input == "-") {
    throw UsageError("the dynamic key and the token cannot both come from standard input: give --in FILE");
  }
  requireInstallation();
  // Both are cipher text, so text: white space around them is no part of
  // them.
  Secret encryptedDynamicKey = readValue(options.dynamicKeyFile, true, {"encrypted dynamic key", false, false});
  trim(encryptedDynamicKey);
  Secret token = readValue(options.input, true, {"token", false, false});
  trim(token);
  const Secret plain = require(KelmCryptor::shared().decryptAuthToken(token, encryptedDynamicKey), "token decryption");
  writeValue(options.output, plain, options.newline);
}

void addDecryptTokenCommand(CLI::App& app) {
  auto options = std::make_shared<TokenOptions>();
  CLI::App* command = app.add_subcommand(
      "decrypt-token",
      "Decrypt an authentication token (standard input or --in FILE) under a dynamic key given master-key-encrypted");
  command
      ->add_option("--dynamic-key-file", options->dynamicKeyFile,
                   "File holding the dynamic key as encrypt --key master printed it; - for standard input")
      ->required();
  command->add_option("--in", options->input, "Read the token from FILE instead of standard input");
  command->add_option("--out", options->output, "Write the result to a new regular file FILE (mode 0600, replacing a regular file there) instead of standard output");
  addNewlineOption(command, options->newline);
  command->callback([options] { runDecryptToken(*options); });
}

}  // namespace

void addCryptCommands(CLI::App& app) {
  addCryptCommand(app, true);
  addCryptCommand(app, false);
  addDecryptTokenCommand(app);
}

}  // namespace KelmCrypt::Tool
