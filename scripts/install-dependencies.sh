#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any is
# missing. Safe to run again: it does nothing when all are present.
#
#   scripts/install-dependencies.sh        everything: the tests, the other
#                                          compilers, clang-tidy, the
#                                          benchmarks, packaging
#   scripts/install-dependencies.sh demo   only what building the library and
#                                          the tool needs (scripts/run-demo.sh)
set -euo pipefail

# The library and the tool: a compiler, the build tools, the libraries they
# link, CLI11, and Python for the generated man page and completions.
demo_packages=(
  g++ cmake ninja-build pkg-config python3
  libsodium-dev libsqlite3-dev libplist-dev libcli11-dev
)

case ${1:-all} in
  demo)
    packages=("${demo_packages[@]}")
    ;;
  all)
    packages=(
      "${demo_packages[@]}"
      clang
      python3-pytest python3-cryptography
      man-db groff-base zsh
      dpkg-dev debhelper fakeroot
      libgtest-dev libgmock-dev libbenchmark-dev
      libsqlcipher-dev
      clang-14 libclang-rt-14-dev clang-tidy-14
    )
    ;;
  *)
    echo "usage: $0 [all|demo]" >&2
    exit 2
    ;;
esac

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
