// kelmcrypt demo: an end-to-end walk through the key chain in a throwaway
// base directory, using nothing but the library's public interface. It
// works only in a directory it has just made itself: never in an
// installation, whatever the command line or the environment names.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "kelmcrypt/AccessLog.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"
#include "tools/kelmcrypt/Cli.h"

namespace KelmCrypt::Tool {

namespace {

using Algorithm = KelmCryptor::KelmCryptAlgorithm;
namespace fs = std::filesystem;

class Demo {
 public:
  void step(const std::string& title) { std::cout << "\n" << ++steps_ << ". " << title << "\n"; }
  void say(const std::string& line) { std::cout << "   " << line << "\n"; }
  void check(bool ok, const std::string& what) {
    std::cout << "   " << (ok ? "ok    " : "FAILED") << " " << what << "\n";
    if (!ok) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  int steps_ = 0;
  bool failed_ = false;
};

// Creates the file `path`, which must not exist yet: the demo adds files
// to its own fresh directory and never writes over anything.
void writeFile(const fs::path& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw CommandError("cannot create " + path.string() + ": " + std::strerror(errno));
  const ssize_t written = ::write(fd, content.data(), content.size());
  const bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(content.size()) || !closed) {
    throw CommandError("cannot write " + path.string());
  }
}

// `text` as a POSIX shell reads it back as one word: as it is when it holds
// only characters the shell takes literally, else in single quotes.
std::string shellQuoted(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                             "0123456789@%+=:,./-_") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string shortened(const std::string& text) {
  return text.size() <= 48 ? text : text.substr(0, 44) + "... (" + std::to_string(text.size()) + " chars)";
}

std::size_t scalarCount(std::string_view utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// ---- The key chain: server information, vault-held keys, every family ------

// The server information file that the agent's installer writes; its install
// time is the server salt's seed.
void writeServerInformation(Demo& demo) {
  demo.step("Server information file and server salt");
  const fs::path dataPath = KelmAgent::dataPath();
  // The installation's directories are the agent's: 0700, whatever the umask.
  for (const fs::path& directory : {dataPath.parent_path(), dataPath}) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
      throw CommandError("cannot create " + directory.string() + ": " + std::strerror(errno));
    }
  }
  writeFile(dataPath / "serverinfo.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "  <key>SERVERNAME</key>\n  <string>agent.example.com</string>\n"
            "  <key>INSTALLTIME</key>\n  <string>1700000000</string>\n"
            "</dict>\n</plist>\n");
  demo.say("written          " + (dataPath / "serverinfo.plist").string());
  const Secret serverSalt = SecureKeyGenerator().fetchServerSaltSecret();
  demo.check(serverSalt.size() == 20, "the server salt (the setup key) is 20 letters, never shown");
}

// The keys that the agent's server hands out, stored as the agent stores
// them: the approval and dynamic keys in ("Agent", "Security"), and per
// service module a key name and, under it, the module's password in
// ("Agent", "KeyShare"). Returns the dynamic key, which the demo needs to
// play the server that seals tokens under it.
Secret storeVaultHeldKeys(Demo& demo) {
  demo.step("Vault-held keys");
  const SecureKeyGenerator generator;
  Secret dynamicKey = generator.generateNewKeySecret();
  {
    KelmVaultManager security("Agent", "Security");
    const Secret approvalKey = generator.generateNewKeySecret();
    security.store(approvalKey, "ApprovalKey");
    security.store(dynamicKey, "DynamicKey");
  }
  demo.say("Agent-Security   ApprovalKey, DynamicKey (new random keys)");
  {
    KelmVaultManager keyShare("Agent", "KeyShare");
    for (const ServiceModule module : ServiceModules::allCases) {
      const std::string name(ServiceModules::name(module));
      const std::string keyName = name + "-key";
      const Secret password = generator.generateNewKeySecret();
      keyShare.store(keyName, name);
      keyShare.store(password, keyName);
      std::string line = "Agent-KeyShare   " + name;
      line.append(" -> ").append(keyName).append(" -> the module's password");
      demo.say(line);
    }
  }
  demo.check(KelmVaultManager("Agent", "Security").retrieveKeys().size() == 2, "both keys are in the vault");
  return dynamicKey;
}

void encryptUnderEveryFamily(Demo& demo, const KelmCryptor& cryptor, const std::string& message,
                             std::string_view dynamicKey) {
  using FamilyOperation = std::optional<std::string> (KelmCryptor::*)(std::string_view) const;
  const struct {
    const char* name;
    FamilyOperation encrypt;
    FamilyOperation decrypt;
  } families[] = {
      {"master key, server salt", &KelmCryptor::encryptWithMasterKeyAndSalt,
       &KelmCryptor::decryptWithMasterKeyAndSalt},
      {"setup key", &KelmCryptor::encryptWithSetupKey, &KelmCryptor::decryptWithSetupKey},
      {"agent key", &KelmCryptor::encryptWithAgentKey, &KelmCryptor::decryptWithAgentKey},
      {"agent key, agent salt", &KelmCryptor::encryptWithAgentKeyAndSalt, &KelmCryptor::decryptWithAgentKeyAndSalt},
      {"approval key, server salt", &KelmCryptor::encryptWithApprovalKeyAndSalt,
       &KelmCryptor::decryptWithApprovalKeyAndSalt},
  };
  demo.step("Every key family");
  for (const auto& family : families) {
    const auto sealed = (cryptor.*family.encrypt)(message);
    demo.check(sealed && (cryptor.*family.decrypt)(*sealed) == message,
               std::string(family.name) + ": " + (sealed ? shortened(*sealed) : "failed: " + lastFailureReason()));
  }

  demo.step("Dynamic key and authentication tokens");
  // The server seals tokens under the dynamic key and sends the key itself
  // sealed under the master key.
  const auto token = cryptor.encrypt("session token 7", dynamicKey, "", Algorithm::argon2id);
  demo.check(token && cryptor.decryptWithDynamicKey(*token) == "session token 7",
             "a token sealed under the dynamic key opens with the vault's dynamic key");
  const auto encryptedDynamicKey = cryptor.encryptWithMasterKey(dynamicKey);
  demo.check(token && encryptedDynamicKey && cryptor.decryptAuthToken(*token, *encryptedDynamicKey) == "session token 7",
             "and with the dynamic key the server sent, master-key-encrypted, without the vault");
}

void encryptPerModule(Demo& demo, const std::string& message) {
  demo.step("Module cryptor");
  const KelmModuleCryptor som(ServiceModule::som);
  const KelmModuleCryptor framework(ServiceModule::framework);
  const auto sealed = som.encrypt(message);
  demo.check(sealed && som.decrypt(*sealed) == message,
             "SOM: " + (sealed ? shortened(*sealed) : "failed: " + lastFailureReason()));
  const bool refused = sealed && !framework.decrypt(*sealed);
  demo.check(refused, "FRAMEWORK cannot open it: " + lastFailureReason());
}

// Runs this tool itself with `arguments`, feeding `input`, as a person at a
// shell would; returns its exit status and standard output.
std::pair<int, std::string> runTool(const std::vector<std::string>& arguments, const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw CommandError("cannot create a pipe");
  std::cout.flush();
  const pid_t pid = ::fork();
  if (pid < 0) throw CommandError("cannot start the tool");
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>("kelmcrypt")};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The inputs are a few bytes, far below a pipe's capacity.
  const ssize_t written = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool fed = written == static_cast<ssize_t>(input.size());
  return {fed && WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The demo's own machine binding: a UUID file in its directory, the first
// source the library takes a binding from (docs/key-chain.md, "Master
// credentials and the machine binding"), so that the demo neither reads nor makes the
// machine's binding, and the commands it shows work the same when copied.
constexpr const char* uuidFileSetting = "KELMCRYPT_PLATFORM_UUID_FILE";

void useTheCommandLine(Demo& demo) {
  demo.step("The same through the command line");
  const std::string base = KelmAgent::basePath();
  const struct {
    std::vector<std::string> arguments;
    std::string input;
  } commands[] = {
      {{"vault", "put", "Tools", "Main", "greeting"}, "hello from the command line\n"},
      {{"vault", "get", "Tools", "Main", "greeting"}, ""},
      {{"vault", "list", "--master"}, ""},
      {{"audit", "--module", "Tools"}, ""},
  };
  // Exactly what runs below, so that copying it acts on the demo's
  // directory, never on the installation this machine may have.
  demo.say("$ export " + std::string(uuidFileSetting) + "=" + shellQuoted(std::getenv(uuidFileSetting)));
  for (const auto& command : commands) {
    std::vector<std::string> arguments{"--base-path", base};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    std::string shown = "$ ";
    if (!command.input.empty()) {
      std::string line = command.input;
      line.pop_back();
      shown += "echo " + shellQuoted(line) + " | ";
    }
    shown += "kelmcrypt";
    for (const std::string& argument : arguments) shown += " " + shellQuoted(argument);
    demo.say(shown);
    const auto [status, output] = runTool(arguments, command.input);
    std::string line;
    for (const char c : output) {
      if (c != '\n') {
        line += c;
        continue;
      }
      demo.say("  " + line);
      line.clear();
    }
    // A value piped out is exactly its bytes: its last line has no newline.
    if (!line.empty()) demo.say("  " + line);
    demo.check(status == 0, "exit status " + std::to_string(status));
  }
}

void showAccessLog(Demo& demo) {
  demo.step("Access log");
  const std::vector<AccessLogEntry> entries = AccessLog::read().entries;
  demo.say(KelmAgent::userLogsPath() + ": every vault read and write of this demo, never a value");
  printAccessLog(std::cout, entries, AccessLogFormat::table);
  demo.check(!entries.empty(), std::to_string(entries.size()) + " rows");
}

void walkTheKeyChain(Demo& demo, const KelmCryptor& cryptor, const std::string& message) {
  writeServerInformation(demo);
  const Secret dynamicKey = storeVaultHeldKeys(demo);
  encryptUnderEveryFamily(demo, cryptor, message, dynamicKey);
  encryptPerModule(demo, message);
  useTheCommandLine(demo);
  showAccessLog(demo);
}

// What to do after the demo: where its files are, how to go on with them
// or remove them, what to read.
void printNextSteps(const fs::path& base, bool kept) {
  std::cout << "\nNext steps\n";
  if (kept) {
    std::cout << "   The demo's installation stays in " << base.string() << ":\n"
              << "     data/serverinfo.plist, data/vault/ (the vaults), logs/UserLogs/vaultaccess.log,\n"
              << "     machine-uuid (the demo's machine binding).\n"
              << "   Try the commands above on it (after their export line), for example\n"
              << "     $ kelmcrypt --base-path " << shellQuoted(base.string()) << " audit --json\n"
              << "   Remove it when done:\n"
              << "     $ rm -r " << shellQuoted(base.string()) << "\n";
  } else {
    std::cout << "   The demo's directory " << base.string() << " was removed. Run kelmcrypt demo --keep\n"
              << "   to keep it and try the commands above on it.\n";
  }
  std::cout << "   Read next: docs/key-chain.md (how each key is made) and docs/cli.md (every command);\n"
            << "   kelmcrypt --help; docs/rotation.md before rotating real vaults.\n";
}

struct DemoOptions {
  bool keep = false;
};

void run(const DemoOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "kelmcrypt-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw CommandError("cannot create a throwaway directory");
  const fs::path base = pattern;
  // mkdtemp made it just now, 0700: refuse should anything be in it all the
  // same, rather than write beside it.
  if (!fs::is_empty(base)) throw CommandError("the new directory " + base.string() + " is not empty");
  Demo demo;
  std::cout << "KelmCrypt demo: the key chain in a throwaway base directory\n";

  try {
    demo.step("Install paths");
    // Set for this process as --base-path sets it: whatever installation
    // the launch daemon's list names is never looked at.
    KelmAgent::setBasePath(base.string());
    const fs::path uuidFile = base / "machine-uuid";
    writeFile(uuidFile, "6F1C2A9E-3B47-4D58-9E61-D0A7B2C3E4F5\n");
    ::setenv(uuidFileSetting, uuidFile.c_str(), 1);
    demo.say("base path        " + KelmAgent::basePath());
    demo.say("vault path       " + KelmAgent::vaultPath());
    demo.say("access log in    " + KelmAgent::userLogsPath());
    demo.say("machine binding  " + SecureKeyGenerator::describeMachineBinding());
    demo.check(KelmAgent::basePath() == base.string(), "every path is inside the demo's directory");

    demo.step("Master key");
    const Secret masterKey = SecureKeyGenerator().fetchMasterKeySecret();
    demo.say("derived from the built-in table: " + std::to_string(scalarCount(masterKey)) + " characters, " +
             std::to_string(masterKey.size()) + " bytes of UTF-8 (never shown)");
    demo.check(scalarCount(masterKey) == 26 && masterKey == SecureKeyGenerator().fetchMasterKeySecret(),
               "26 characters, the same on every derivation");

    const KelmCryptor& cryptor = KelmCryptor::shared();
    const std::string message = "The agent's secret: 42";

    demo.step("Explicit password, salt and algorithm");
    for (const auto& [algorithm, name] : {std::pair{Algorithm::argon2id, "argon2id (passwords people choose)"},
                                          std::pair{Algorithm::blake2b, "blake2b (machine-generated keys)"}}) {
      const auto sealed = cryptor.encrypt(message, "correct horse battery staple", "demo salt", algorithm);
      demo.say(std::string(name) + ": " + (sealed ? shortened(*sealed) : "(failed)"));
      demo.check(sealed && cryptor.decrypt(*sealed, "correct horse battery staple", "demo salt", algorithm) == message,
                 "decrypts back to the plain text");
      const bool refused = sealed && !cryptor.decrypt(*sealed, "correct horse battery stapler", "demo salt", algorithm);
      demo.check(refused, "a wrong password is refused: " + lastFailureReason());
    }

    demo.step("Master-key family");
    const auto sealed = cryptor.encryptWithMasterKey(message);
    demo.say("cipher text      " + (sealed ? shortened(*sealed) : "(failed)"));
    demo.check(sealed && cryptor.decryptWithMasterKey(*sealed) == message, "decrypts back under the master key");
    if (sealed) {
      std::string tampered = *sealed;
      tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
      const bool refused = !cryptor.decryptWithMasterKey(tampered);
      demo.check(refused, "one altered character is refused: " + lastFailureReason());
    }

    walkTheKeyChain(demo, cryptor, message);
  } catch (...) {
    if (!options.keep) fs::remove_all(base);
    throw;
  }

  if (!options.keep) fs::remove_all(base);
  if (demo.failed()) throw CommandError("the demo found a failure (see above)");
  printNextSteps(base, options.keep);
  std::cout << "\nDemo complete.\n";
}

}  // namespace

void addDemoCommand(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = app.add_subcommand(
      "demo", "Walk through the key chain in a new throwaway directory of its own (never an installation: "
              "refuses --base-path)");
  command->add_flag("--keep", options->keep, "Keep the throwaway directory for inspection");
  const CLI::App* tool = &app;
  command->callback([options, tool] {
    // --base-path has already set the base path for the process by now; the
    // demo refuses it rather than act on, or seem to act on, what it names.
    if (tool->get_option("--base-path")->count() > 0) {
      throw UsageError("the demo works only in a new directory of its own and takes no --base-path: run "
                       "kelmcrypt demo (it prints its directory; --keep keeps it)");
    }
    run(*options);
  });
}

}  // namespace KelmCrypt::Tool
