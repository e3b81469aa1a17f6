#!/usr/bin/env bash
# Installs what the demo needs and is missing, builds the library and the
# tool only (no tests, no benchmarks) and runs `kelmcrypt demo`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh demo
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELMCRYPT_BUILD_TESTS=OFF -DKELMCRYPT_BUILD_BENCH=OFF
cmake --build build/demo --target kelmcrypt
exec build/demo/tools/kelmcrypt/kelmcrypt demo "$@"
