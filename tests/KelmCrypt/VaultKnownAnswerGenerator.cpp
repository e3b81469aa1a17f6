// Makes the known-answer vault directory of tests/data/vault through the
// public interface, under the master-key table and UUID file kept there
// (MANIFEST.md there says when, and that it should never be needed):
//
//   vault_known_answer_generator DIR
//
// DIR holds the files "master-key-table" and "uuid"; the installation is made
// in DIR/base, which must not exist. Prints the values that are random at
// generation (the agent key, the module record) for the test to check.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "VaultKnownAnswers.h"
#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

namespace {

namespace fs = std::filesystem;
using namespace KelmCrypt;
namespace Known = KelmCrypt::Testing::VaultKnownAnswers;

std::string cppLiteral(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
      out += "\"\"";  // ends the escape in C++ source
    } else {
      out += c;
    }
  }
  return out + "\"";
}

int generate(const fs::path& directory) {
  const fs::path base = directory / Known::baseDirectory;
  if (fs::exists(base)) {
    std::fprintf(stderr, "%s exists already: the known-answer directory is never made over\n", base.c_str());
    return 2;
  }
  ::setenv("KELMCRYPT_MASTER_KEY_TABLE", (directory / Known::masterKeyTableFile).c_str(), 1);
  ::setenv("KELMCRYPT_PLATFORM_UUID_FILE", (directory / Known::uuidFile).c_str(), 1);
  ::unsetenv("KELMCRYPT_BINDING_FILE");
  fs::create_directory(base);
  fs::permissions(base, fs::perms::owner_all);
  KelmAgent::setBasePath(base.string());

  for (const Known::Entry& entry : Known::agentEntries()) {
    KelmVaultManager("Agent", entry.container).store(entry.value, entry.key);
  }
  KelmVaultManager("Agent", "KeyShare")
      .store(Tollvane::VaultCredentials(std::string(Known::credentialsPassword), std::string(Known::credentialsSalt),
                                        Quarnel::CipherAlgorithm::argon2id),
             Known::credentialsKey);
  const std::string agentKey = SecureKeyGenerator().fetchAgentKey();
  if (agentKey.empty()) return 3;
  const Tollvane::VaultCredentials record =
      KelmVaultManager(KelmVaultManager::MasterVault{}).retrieve<Tollvane::VaultCredentials>("Agent");

  // The access log is no part of the vault format.
  fs::remove_all(base / "logs");
  for (const auto& entry : fs::recursive_directory_iterator(base)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal")) {
      std::fprintf(stderr, "%s was left open\n", entry.path().c_str());
      return 4;
    }
  }
  std::printf("agent key:             %s\n", cppLiteral(agentKey).c_str());
  std::printf("record Agent password: %s\n", cppLiteral(record.password).c_str());
  std::printf("record Agent salt:     %s\n", cppLiteral(record.salt).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR (holding master-key-table and uuid)\n", argv[0]);
    return 2;
  }
  try {
    return generate(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
