#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark, each figure beside its
# baseline. Extra arguments go to every benchmark (for example
# --benchmark_filter=... or --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release

for bench in build/release/bench/*_bench; do
  echo "== ${bench##*/}"
  "$bench" --benchmark_min_time=1 "$@"
done
