// kelmcrypt demo: an end-to-end walk through the key chain in a throwaway
// base directory, using nothing but the library's public interface.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmCryptor.h"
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

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw CommandError("cannot write " + path.string());
}

std::string shortened(const std::string& text) {
  return text.size() <= 48 ? text : text.substr(0, 44) + "... (" + std::to_string(text.size()) + " chars)";
}

std::size_t scalarCount(const std::string& utf8) {
  std::size_t count = 0;
  for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

struct DemoOptions {
  bool keep = false;
};

void run(const DemoOptions& options) {
  std::string pattern = (fs::temp_directory_path() / "kelmcrypt-demo-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw CommandError("cannot create a throwaway directory");
  const fs::path base = pattern;
  Demo demo;
  std::cout << "KelmCrypt demo: the key chain in a throwaway base directory\n";

  try {
    demo.step("Install paths");
    // The agent's launch daemon names its working directory; the base path
    // is that directory's parent.
    const fs::path launchDaemon = base / "launch-daemon.plist";
    writeFile(launchDaemon,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<dict>\n"
              "  <key>Label</key>\n  <string>agent</string>\n"
              "  <key>WorkingDirectory</key>\n  <string>" +
                  xmlEscaped((base / "bin").string()) +
                  "</string>\n</dict>\n</plist>\n");
    ::setenv("KELMCRYPT_LAUNCH_DAEMON_PLIST", launchDaemon.c_str(), 1);
    demo.say("launch daemon    " + launchDaemon.string());
    demo.say("base path        " + KelmAgent::basePath());
    demo.say("vault path       " + KelmAgent::vaultPath());
    demo.say("access log in    " + KelmAgent::userLogsPath());
    demo.check(KelmAgent::basePath() == base.string(), "base path is the working directory's parent");

    demo.step("Master key");
    std::string masterKey = SecureKeyGenerator().fetchMasterKey();
    demo.say("derived from the built-in table: " + std::to_string(scalarCount(masterKey)) + " characters, " +
             std::to_string(masterKey.size()) + " bytes of UTF-8 (never shown)");
    demo.check(scalarCount(masterKey) == 26 && masterKey == SecureKeyGenerator().fetchMasterKey(),
               "26 characters, the same on every derivation");
    std::fill(masterKey.begin(), masterKey.end(), '\0');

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
      demo.check(refused, "a wrong password is refused: " + lastDiagnostic());
    }

    demo.step("Master-key family");
    const auto sealed = cryptor.encryptWithMasterKey(message);
    demo.say("cipher text      " + (sealed ? shortened(*sealed) : "(failed)"));
    demo.check(sealed && cryptor.decryptWithMasterKey(*sealed) == message, "decrypts back under the master key");
    if (sealed) {
      std::string tampered = *sealed;
      tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
      const bool refused = !cryptor.decryptWithMasterKey(tampered);
      demo.check(refused, "one altered character is refused: " + lastDiagnostic());
    }
  } catch (...) {
    if (!options.keep) fs::remove_all(base);
    throw;
  }

  if (options.keep) {
    std::cout << "\nKept " << base.string() << "\n";
  } else {
    fs::remove_all(base);
    std::cout << "\nRemoved " << base.string() << "\n";
  }
  if (demo.failed()) throw CommandError("the demo found a failure (see above)");
  std::cout << "Demo complete.\n";
}

}  // namespace

void addDemoCommand(CLI::App& app) {
  auto options = std::make_shared<DemoOptions>();
  CLI::App* command = app.add_subcommand("demo", "Walk through the key chain in a throwaway directory");
  command->add_flag("--keep", options->keep, "Keep the throwaway directory for inspection");
  command->callback([options] { run(*options); });
}

}  // namespace KelmCrypt::Tool
