#!/usr/bin/env bash
# Installs what is missing, builds the tool and runs `kelmcrypt demo`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release --target kelmcrypt
exec build/release/tools/kelmcrypt/kelmcrypt demo "$@"
