#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the optimised
# build, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# a consumer that builds against the installed package, and a bounded run of
# every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
scripts/install-dependencies.sh

echo "== Optimised build and tests"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure --timeout 1200

echo "== Sanitizer build and tests"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELMCRYPT_SANITIZE=ON -DKELMCRYPT_BUILD_BENCH=OFF
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/sanitize -j "$jobs" --output-on-failure --timeout 2400

echo "== Installed package and example consumer"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build/release --prefix "$prefix/usr"
cmake -S examples/consumer -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr"
cmake --build build/consumer
LD_LIBRARY_PATH="$prefix/usr/lib" build/consumer/consumer
# The same through pkg-config, as a C program.
PKG_CONFIG_PATH="$prefix/usr/lib/pkgconfig" \
  sh -c 'cc -std=c11 -Wall -Werror examples/consumer/consumer.c -o build/consumer/consumer-c $(pkg-config --cflags --libs kelmcrypt)'
LD_LIBRARY_PATH="$prefix/usr/lib" build/consumer/consumer-c

echo "== Fuzz targets (libFuzzer, ASan and UBSan), ${KELMCRYPT_FUZZ_SECONDS:-60} s each"
scripts/run-fuzzers.sh

echo "All tests passed."
