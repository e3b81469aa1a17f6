#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy at the root) on the library's and the tool's
# sources: KelmCrypt/, components/ and tools/, not tests/ or bench/. Fails on
# any warning. Needs a configured, built tree with a compilation database
# (the tool's precompiled header and the generated version header come from
# the build); scripts/run-tests.sh passes build/clang.
#
#   scripts/run-clang-tidy.sh [BUILD_DIR]     default build/clang
set -euo pipefail
cd "$(dirname "$0")/.."

tree=${1:-build/clang}
if [ ! -f "$tree/compile_commands.json" ]; then
  echo "no $tree/compile_commands.json: configure and build $tree first" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$runner" ] || [ -z "$tidy" ]; then
  echo "clang-tidy is not installed (Debian package clang-tidy)" >&2
  exit 2
fi

# run-clang-tidy takes regular expressions of the files to check, matched
# against the database's absolute paths.
root=$PWD
"$runner" -quiet -j "$(nproc)" -p "$tree" -clang-tidy-binary "$tidy" \
  "^$root/(KelmCrypt|components|tools)/.*\.cpp$"
