// What a process pays for what it has opened and derived before, each
// figure beside its floor in alternation within one loop (figureBesideFloor):
//
//   Ratio/VaultOpenRetrieveWarm/1024   VaultManager::open + retrieveValue of
//       1 KiB, the vault opened before in this process / one point SELECT on
//       an open connection with a prepared statement + the bare aeadOpen, on
//       a file of the same shape. Target 2.
//   Ratio/VaultOpenRetrieveCold/1024   the same with nothing kept (the
//       process's idle connections closed first) / a bare SQLite open +
//       point SELECT + aeadOpen + close. Target 2.
//   Ratio/ModuleVaultWarm   KelmVaultManager(module, submodule) +
//       retrieveValue of 1 KiB: the master vault, the module's record, the
//       module vault, the value and both access-log rows / two such point
//       SELECTs + two aeadOpens + two bare access-log appends (open with
//       O_APPEND, one write, close). Target 1.5.
//   Ratio/AgentStart   what an agent does when it starts: 100 master-key
//       decryptions of configuration values, 20 module-vault reads, 5 stores
//       and 10 module-cryptor round trips, with the process's key cache and
//       open connections dropped first / the sum of the floors of those
//       operations, which include the two Argon2id derivations a starting
//       process cannot avoid (the master key's and the module password's).
//       Target 1.5.
//   Ratio/AgentStartAgain   the same work once more in the same process.
//   Figure/VaultOpenRetrieveWarm/1024   the first figure alone: sqlcipher_bench's
//       Sqlcipher_OpenRead/raw/1024 over this is the SQLCipher comparison
//       (target 5 or more; scripts/run-benchmarks.sh prints it).
//
// Files go to the system's temporary directory (TMPDIR).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Env.h"
#include "Quarnel/KeyCache.h"
#include "Tollvane/VaultDirectory.h"
#include "Tollvane/VaultManager.h"
#include "kelmcrypt/KelmCryptor.h"
#include "kelmcrypt/KelmModuleCryptor.h"
#include "kelmcrypt/KelmVaultManager.h"
#include "kelmcrypt/SecureKeyGenerator.h"

#include "bench/BaselineVaultFile.h"
#include "bench/BenchInstallation.h"
#include "bench/BenchSupport.h"

namespace {

namespace fs = std::filesystem;
using KelmCrypt::KelmCryptor;
using KelmCrypt::KelmModuleCryptor;
using KelmCrypt::KelmVaultManager;
using KelmCrypt::ServiceModule;
using KelmCrypt::Bench::BaselineFile;
using KelmCrypt::Bench::BenchDirectory;
using KelmCrypt::Bench::figureBesideFloor;
using KelmCrypt::Bench::valueOfSize;
using KelmCrypt::Tollvane::VaultCredentials;
using KelmCrypt::Tollvane::VaultDetails;
using KelmCrypt::Tollvane::VaultManager;

template <class T>
T required(std::optional<T> value, const char* what) {
  if (!value) throw std::runtime_error(std::string(what) + " failed");
  return std::move(*value);
}

// ---- Floors --------------------------------------------------------------------

// A row as long as the access log's rows, appended the plain way.
class BareAppend {
 public:
  explicit BareAppend(const fs::path& path) : path_(path.string()) {}

  void operator()() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the bare log");
    const bool written = ::write(fd, row_.data(), row_.size()) == static_cast<ssize_t>(row_.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write the bare log");
  }

 private:
  std::string path_;
  std::string row_ = std::string(120, 'r') + "\n";  // a row's usual length
};

// XChaCha20-Poly1305 and base64, bare: the floor of a cipher text once its
// key is known.
class BareCipher {
 public:
  explicit BareCipher(std::size_t size) : plain_(valueOfSize(size)) {
    crypto_aead_xchacha20poly1305_ietf_keygen(key_.data());
    text_ = seal();
  }

  std::string seal() const {
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    std::vector<unsigned char> sealed(nonce.size() + plain_.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + nonce.size(), &length,
                                               reinterpret_cast<const unsigned char*>(plain_.data()), plain_.size(),
                                               nullptr, 0, nullptr, nonce.data(), key_.data());
    std::string text(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();  // the terminator
    return text;
  }

  std::string open() const { return open(text_); }

  std::string open(const std::string& text) const {
    std::vector<unsigned char> sealed(text.size());
    std::size_t length = 0;
    if (sodium_base642bin(sealed.data(), sealed.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      throw std::runtime_error("bare base64");
    }
    const std::size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string plain(length - nonceSize - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &opened, nullptr,
                                                   sealed.data() + nonceSize, length - nonceSize, nullptr, 0,
                                                   sealed.data(), key_.data()) != 0) {
      throw std::runtime_error("bare open");
    }
    return plain;
  }

 private:
  std::string plain_;
  std::string text_;
  std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> key_{};
};

// One Argon2id derivation at the default cost of the first algorithm.
void bareArgon2id() {
  static const std::string password = "Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe";
  std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
  std::array<unsigned char, 32> key{};
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), 2, 64u << 20,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("bare Argon2id");
  }
  benchmark::DoNotOptimize(key.data());
}

// The server information file read and parsed, its install time looked up.
void bareServerInfoRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) throw std::runtime_error("bare property list");
  plist_t installTime = plist_dict_get_item(root, "INSTALLTIME");
  char* text = nullptr;
  if (installTime != nullptr) plist_get_string_val(installTime, &text);
  const bool found = text != nullptr;
  free(text);  // NOLINT(cppcoreguidelines-no-malloc): libplist hands out malloc-ed strings
  plist_free(root);
  if (!found) throw std::runtime_error("bare install time");
}

// The floors of the vault operations: warm point SELECTs on files shaped
// like the master vault (small credential records) and a module vault
// (1 KiB values), bare appends, and a sealed UPDATE in its own transaction.
class VaultFloors {
 public:
  explicit VaultFloors(const fs::path& directory)
      : masterFile_(directory / "master", 160),
        moduleFile_(directory / "module", 1024),
        master_(masterFile_),
        module_(moduleFile_),
        append_(directory / "bare.log") {
    KelmCrypt::Bench::check(sqlite3_open_v2(moduleFile_.path().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_,
                            "open");
    KelmCrypt::Bench::check(sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr), db_, "pragma");
    update_ = BaselineFile::prepareUpdate(db_);
  }
  VaultFloors(const VaultFloors&) = delete;
  VaultFloors& operator=(const VaultFloors&) = delete;
  ~VaultFloors() {
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }

  // A module-vault read: the record from the master vault, the value from
  // the module vault, a row for each.
  void moduleRead() {
    benchmark::DoNotOptimize(master_.read());
    append_();
    benchmark::DoNotOptimize(module_.read());
    append_();
  }

  // A second value read from an open chain, with its row.
  void valueRead() {
    benchmark::DoNotOptimize(module_.read());
    append_();
  }

  // A store: the record read, the sealed write, a row for each.
  void store() {
    benchmark::DoNotOptimize(master_.read());
    append_();
    moduleFile_.writeWith(db_, update_, "target", value_);
    append_();
  }

 private:
  BaselineFile masterFile_;
  BaselineFile moduleFile_;
  BaselineFile::WarmReader master_;
  BaselineFile::WarmReader module_;
  BareAppend append_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  std::string value_ = valueOfSize(1024);
};

// ---- The library's side --------------------------------------------------------

// A throwaway installation for the whole run: the machine binding, the
// server information file, a module vault with 1 KiB values, the module
// cryptor's password, and configuration values under the master key.
class Installation {
 public:
  static constexpr int configurationValues = 100;

  static Installation& get() {
    static Installation installation;
    return installation;
  }

  const std::vector<std::string>& configuration() const { return configuration_; }
  const std::string& serverInfoPath() const { return base_.serverInfoPath(); }

 private:
  Installation() {
    KelmVaultManager security("Agent", "Security");
    for (int i = 0; i < 20; ++i) security.store(valueOfSize(1024), "Value" + std::to_string(i));
    KelmVaultManager keyShare("Agent", "KeyShare");
    keyShare.store("som-key", "SOM");
    keyShare.store("Pw9oI8uY7tR6eW5qA4sD3fG2hJ1kL0zX", "som-key");
    for (int i = 0; i < configurationValues; ++i) {
      configuration_.push_back(required(KelmCryptor::shared().encryptWithMasterKey(valueOfSize(64)), "encryption"));
    }
  }

  KelmCrypt::Bench::BenchInstallation base_;
  std::vector<std::string> configuration_;
};

// Forgets what this process has derived and opened, as a new process would
// not have it.
void startAfresh() {
  KelmCrypt::Quarnel::KeyCache::process()->clear();
  KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
}

void agentStartWork() {
  const Installation& installation = Installation::get();
  for (const std::string& text : installation.configuration()) {
    benchmark::DoNotOptimize(required(KelmCryptor::shared().decryptWithMasterKey(text), "master-key decryption"));
  }
  for (int i = 0; i < 20; ++i) {
    benchmark::DoNotOptimize(KelmVaultManager("Agent", "Security").retrieveValue("Value" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) KelmVaultManager("Agent", "Security").store(valueOfSize(1024), "Value" + std::to_string(i));
  const KelmModuleCryptor cryptor(ServiceModule::som);
  for (int i = 0; i < 10; ++i) {
    const std::string text = required(cryptor.encrypt(valueOfSize(64)), "module encryption");
    benchmark::DoNotOptimize(required(cryptor.decrypt(text), "module decryption"));
  }
}

// The floors of agentStartWork, operation by operation; a starting process
// also derives the two password keys.
class AgentStartFloor {
 public:
  explicit AgentStartFloor(bool starting) : starting_(starting), floors_(directory_.path()), configuration_(64) {}

  void operator()() {
    if (starting_) bareArgon2id();  // the master key's password key
    for (int i = 0; i < Installation::configurationValues; ++i) benchmark::DoNotOptimize(configuration_.open());
    for (int i = 0; i < 20; ++i) floors_.moduleRead();
    for (int i = 0; i < 5; ++i) floors_.store();
    if (starting_) bareArgon2id();  // the module password's key
    for (int i = 0; i < 10; ++i) {
      // Each way: the password (its name, then the password: a module read
      // and one more value), the server salt, the cipher.
      for (int way = 0; way < 2; ++way) {
        floors_.moduleRead();
        floors_.valueRead();
        bareServerInfoRead(Installation::get().serverInfoPath());
      }
      benchmark::DoNotOptimize(configuration_.open(configuration_.seal()));
    }
  }

 private:
  bool starting_;
  BenchDirectory directory_;
  VaultFloors floors_;
  BareCipher configuration_;
};

// ---- Benchmarks ----------------------------------------------------------------

VaultCredentials storeCredentials() {
  return {"Zq3v8kT1mW0pL5sN2xR7cY4bH9dF6gJe", "x8Fh2kLq", KelmCrypt::Quarnel::CipherAlgorithm::blake2b};
}

// A vault of the benchmark's shape, opened once so that the process has it.
VaultDetails warmVault(const fs::path& location) {
  VaultDetails details{location.string(), "Agent", "Security", storeCredentials()};
  auto vault = VaultManager::open(KelmCrypt::Platform::Env::processDefault(), details);
  for (int i = 0; i < KelmCrypt::Bench::fillerEntries; ++i) {
    vault->store(valueOfSize(1024), "filler " + std::to_string(i));
  }
  vault->store(valueOfSize(1024), "target");
  return details;
}

void Figure_VaultOpenRetrieveWarm(benchmark::State& state) {
  const BenchDirectory directory;
  const VaultDetails opening = warmVault(directory.path() / "vault");
  for (auto _ : state) benchmark::DoNotOptimize(VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->retrieveValue("target"));
}
BENCHMARK(Figure_VaultOpenRetrieveWarm)->Name("Figure/VaultOpenRetrieveWarm/1024");

void Ratio_VaultOpenRetrieveWarm(benchmark::State& state) {
  const BenchDirectory directory;
  const VaultDetails opening = warmVault(directory.path() / "vault");
  const BaselineFile file(directory.path() / "baseline", 1024);
  BaselineFile::WarmReader floor(file);
  figureBesideFloor(
      state, [&] { benchmark::DoNotOptimize(VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->retrieveValue("target")); },
      [&] { benchmark::DoNotOptimize(floor.read()); }, 2.0);
}
BENCHMARK(Ratio_VaultOpenRetrieveWarm)->Name("Ratio/VaultOpenRetrieveWarm/1024");

// The same opening with nothing kept: the process's idle connections are
// closed before each round, so that the opening connects, checks the format
// and derives the container keys as a first opening does / a bare SQLite
// open + point SELECT + aeadOpen + close on a file of the same shape.
void Ratio_VaultOpenRetrieveCold(benchmark::State& state) {
  const BenchDirectory directory;
  const VaultDetails opening = warmVault(directory.path() / "vault");
  const BaselineFile file(directory.path() / "baseline", 1024);
  figureBesideFloor(
      state,
      [&] {
        KelmCrypt::Tollvane::VaultDirectory::closeIdleConnections();
        benchmark::DoNotOptimize(VaultManager::open(KelmCrypt::Platform::Env::processDefault(), opening)->retrieveValue("target"));
      },
      [&] { benchmark::DoNotOptimize(file.read()); }, 2.0);
}
BENCHMARK(Ratio_VaultOpenRetrieveCold)->Name("Ratio/VaultOpenRetrieveCold/1024");

void Ratio_ModuleVaultWarm(benchmark::State& state) {
  Installation::get();
  const BenchDirectory directory;
  VaultFloors floors(directory.path());
  figureBesideFloor(
      state, [] { benchmark::DoNotOptimize(KelmVaultManager("Agent", "Security").retrieveValue("Value0")); },
      [&] { floors.moduleRead(); }, 1.5);
}
BENCHMARK(Ratio_ModuleVaultWarm)->Name("Ratio/ModuleVaultWarm");

void Ratio_AgentStart(benchmark::State& state) {
  Installation::get();
  AgentStartFloor floor(true);
  figureBesideFloor(
      state,
      [] {
        startAfresh();
        agentStartWork();
      },
      [&] { floor(); }, 1.5);
}
BENCHMARK(Ratio_AgentStart)->Name("Ratio/AgentStart")->Unit(benchmark::kMillisecond)->MinTime(3);

void Ratio_AgentStartAgain(benchmark::State& state) {
  Installation::get();
  AgentStartFloor floor(false);
  figureBesideFloor(state, agentStartWork, [&] { floor(); }, 1.5);
}
BENCHMARK(Ratio_AgentStartAgain)->Name("Ratio/AgentStartAgain")->Unit(benchmark::kMillisecond);

}  // namespace
