#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any is
# missing. Safe to run again: it does nothing when all are present.
set -euo pipefail

packages=(
  g++ clang cmake ninja-build pkg-config python3
  python3-pytest python3-cryptography
  man-db groff-base zsh
  dpkg-dev debhelper fakeroot
  libsodium-dev libsqlite3-dev libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  libsqlcipher-dev
  clang-14 libclang-rt-14-dev
)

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
