// Fuzz target for cipher-text decoding: Quarnel::SodiumCryptor::decrypt under
// a fixed password and salt, asking for either algorithm (the input's first
// byte chooses; the rest is the cipher text).
//
// Properties:
// - decrypt fails only with CryptorError, and its message never holds the
//   password or the salt;
// - it returns text only for one of the genuine cipher texts below, exactly
//   as written and for the algorithm it was sealed with, and then returns
//   that text's plain text: any change to a genuine text is refused;
// - a genuine text whose cost lies within the current bounds opens;
// - a text whose Argon2id cost lies outside the bounds is refused as such
//   (unsupportedCost), before any key is derived.
// To keep each input cheap, texts that ask for an in-bounds but costly
// Argon2id derivation are not decrypted.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzCheck.h"
#include "Quarnel/Cryptor.h"
#include "Quarnel/Primitives.h"

namespace {

using namespace std::string_view_literals;
using KelmCrypt::Fuzz::propertyFailed;
using KelmCrypt::Fuzz::require;
using KelmCrypt::Quarnel::Argon2Parameters;
using KelmCrypt::Quarnel::CipherAlgorithm;
using KelmCrypt::Quarnel::CryptorError;
using KelmCrypt::Quarnel::SodiumCryptor;

constexpr std::string_view password = "fuzz password";
constexpr std::string_view salt = "fuzz salt";

// Sealed by SodiumCryptor under the password and salt above, Argon2id texts
// with the cheapest cost the bounds allow (1 pass, 8 KiB). The seed corpus
// (tests/fuzz/corpus/cipher) holds each, prefixed with its algorithm byte.
struct Genuine {
  CipherAlgorithm algorithm;
  std::string_view cipherText;
  std::string_view plainText;
};
constexpr Genuine genuineTexts[] = {
    {CipherAlgorithm::argon2id,
     "AQABAAAACAAAALVTbo8eL1fYIPJC/ZYKQGWrCF/Asl6a7ZYsL6qtEGuBV9MAGaKrJSQsTrUv82OUfJux37tKC7Js"sv,
     ""sv},
    {CipherAlgorithm::argon2id,
     "AQABAAAACAAAAEpXoZA0CV8nNjQGKetTSgTHnqYF0p48hyJaRJMLprJax27mw1Gjw03igN6HOC4GruYOVLcW/i2TVwOnbgWGk6eVuHXUBtSo"sv,
     "fuzz plain text"sv},
    {CipherAlgorithm::argon2id,
     "AQABAAAACAAAAFzF1Z1p6p0O26iwGc/EJiRQEKUWE/qMvqgjSx/iRGwAKrc58KGCQrI6fKl/o5HXpnLwTNVzRSXk/LZd5NvY8qK7K+3uivKQMHRRJ34a0iw+uI0I8uifoOg1A+a21V+DMldH3dbtd0bO+vyY6sms8zGptz71j/KnSv5aP7WD"sv,
     "NUL\x00 inside, \xF0\x9F\x93\xA6, then 40 x:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"sv},
    {CipherAlgorithm::blake2b,
     "AQFAURWZMaQhQL+Olnf3oDiT6MYdHraAOD5KZ69ZcRy3ESNzQLwdzafGYcAuaisz/mTRAguYhVnx9Q=="sv,
     ""sv},
    {CipherAlgorithm::blake2b,
     "AQEl8uPlipmZ9pl/wTq/6Pyczdnhr/1sn+Lmm0b+Q1t3Lu6qt9+QNADodWc6q6ETw8WeBKtE8YlFnCUtTaX1WHarN4So95oc2g=="sv,
     "fuzz plain text"sv},
    {CipherAlgorithm::blake2b,
     "AQEz1W4blIrDi/tk6eqVBa/bOfZoOjjTGS2m5wSYmbIUhot9X5Dn/JbNOTcf6OwY0XwhmcajVITwqJbaSm3rIgr+gbno5H9w3uetpMSHso3Rc28ZmF0bL+kyRk/7YwtU46eYuh10kR6aRbTLkuyLBXET2IiyTJ2Y2iFAUvPm8g=="sv,
     "NUL\x00 inside, \xF0\x9F\x93\xA6, then 40 x:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"sv},
};

// The most an Argon2id text may ask of one fuzz input.
constexpr std::uint32_t cheapOpsLimit = 2;
constexpr std::uint32_t cheapMemLimitKiB = 256;

std::uint32_t u32At(const std::vector<unsigned char>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

bool withinBounds(Argon2Parameters cost) {
  return cost.opsLimit >= Argon2Parameters::minOpsLimit && cost.opsLimit <= Argon2Parameters::maxOpsLimit &&
         cost.memLimitKiB >= Argon2Parameters::minMemLimitKiB && cost.memLimitKiB <= Argon2Parameters::maxMemLimitKiB;
}

// The Argon2id cost an envelope names, when it is a whole version-1 Argon2id
// envelope (docs/cipher-text-format.md, "Envelope").
std::optional<Argon2Parameters> argon2Cost(std::string_view cipherText) {
  const auto envelope = KelmCrypt::Quarnel::base64Decode(cipherText);
  if (!envelope || envelope->size() < 66 || (*envelope)[0] != 0x01 || (*envelope)[1] != 0x00) return std::nullopt;
  return Argon2Parameters{u32At(*envelope, 2), u32At(*envelope, 6)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const CipherAlgorithm algorithm = (data[0] & 1) == 0 ? CipherAlgorithm::argon2id : CipherAlgorithm::blake2b;
  const std::string_view cipherText(reinterpret_cast<const char*>(data + 1), size - 1);

  const Genuine* genuine = nullptr;
  for (const Genuine& candidate : genuineTexts) {
    if (candidate.cipherText == cipherText && candidate.algorithm == algorithm) genuine = &candidate;
  }
  const std::optional<Argon2Parameters> cost =
      algorithm == CipherAlgorithm::argon2id ? argon2Cost(cipherText) : std::nullopt;
  const bool outOfBounds = cost && !withinBounds(*cost);
  if (cost && !outOfBounds && (cost->opsLimit > cheapOpsLimit || cost->memLimitKiB > cheapMemLimitKiB)) return 0;

  static const SodiumCryptor cryptor;
  try {
    const std::string plain = cryptor.decrypt(cipherText, password, salt, algorithm);
    require(genuine != nullptr, "only a genuine cipher text opens");
    require(plain == genuine->plainText, "a genuine cipher text opens to its plain text");
    require(!outOfBounds, "a cost out of bounds is never used");
  } catch (const CryptorError& error) {
    const std::string_view message = error.what();
    require(message.find(password) == std::string_view::npos && message.find(salt) == std::string_view::npos,
            "an error message holds neither the password nor the salt");
    require(!outOfBounds || error.code() == CryptorError::Code::unsupportedCost,
            "a cost out of bounds is refused as such, before any derivation");
    require(genuine == nullptr || outOfBounds, "a genuine cipher text within the bounds opens");
  } catch (...) {
    propertyFailed("decrypt fails only with CryptorError");
  }
  return 0;
}
