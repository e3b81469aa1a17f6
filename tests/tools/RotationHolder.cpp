// A rotation held open in a process of its own, for the tests of what the
// tool says while another process rotates: rotates every vault of the
// installation at BASE, and once the backup is taken (the directory lock
// held exclusively, the rotation record written) prints "held" and waits
// until its standard input ends; then lets the rotation commit and prints
// "committed". Uses the public interface only, as the tool does.
//
//   kelmcrypt_rotation_holder BASE
#include <unistd.h>

#include <exception>
#include <iostream>
#include <optional>

#include "kelmcrypt/KelmAgent.h"
#include "kelmcrypt/KelmVaultManager.h"

int main(int argc, char** argv) {
  using KelmCrypt::KelmVaultManager;
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " BASE\n";
    return 2;
  }
  try {
    KelmCrypt::KelmAgent::setBasePath(argv[1]);
    KelmVaultManager::rotateVaultKeys(std::nullopt, [](const KelmVaultManager::RotationProgress& progress) {
      if (progress.step != KelmVaultManager::RotationProgress::Step::backedUp) return;
      std::cout << "held" << std::endl;
      char byte = 0;
      while (::read(STDIN_FILENO, &byte, 1) > 0) {
      }
    });
    std::cout << "committed" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
}
