#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build tree of their own (build/fuzz), then
# runs each for a bounded time on its corpus. Fails when any target finds a
# crash, a leak, a timeout or runs out of memory, and says where the input
# that did it was saved. docs/fuzzing.md describes the targets.
#
#   scripts/run-fuzzers.sh [SECONDS] [TARGET...]
#
# SECONDS is the time per target (default 60, or KELMCRYPT_FUZZ_SECONDS);
# TARGET is any of plist, cipher, vault, access_log (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-${KELMCRYPT_FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(plist cipher vault access_log)
case $seconds in
  '' | *[!0-9]*) echo "run-fuzzers: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

build=build/fuzz
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)
# A tree configured with another compiler starts afresh: CMake would drop the
# options given here along with its cache.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DKELMCRYPT_BUILD_FUZZERS=ON \
  -DKELMCRYPT_BUILD_BENCH=OFF -DKELMCRYPT_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target vault_fuzz_seed "${targets[@]/%/_fuzzer}"

# What each target reads besides its seed corpus, and the longest input it
# is given.
declare -A max_len=([plist]=16384 [cipher]=4096 [vault]=65536 [access_log]=4096)
declare -A extra=([plist]="tests/data/plist" [vault]="$build/fresh-vault-seeds")
declare -A options=([plist]="-dict=tests/fuzz/plist.dict")
"$build/tests/fuzz/vault_fuzz_seed" "$build/fresh-vault-seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
  if [ -z "${max_len[$target]:-}" ]; then
    echo "run-fuzzers: no target '$target' (plist, cipher, vault, access_log)" >&2
    exit 2
  fi
  # The working corpus stays between runs and keeps growing; the seeds in
  # tests/ are only read.
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  started="$build/logs/$target.started"
  : >"$started"  # tells this run's artifacts from earlier ones
  echo "== $target: ${seconds} s"
  # shellcheck disable=SC2086 # the options and extra directories are words
  if "$build/tests/fuzz/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -max_len="${max_len[$target]}" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" ${options[$target]:-} \
      "$corpus" "tests/fuzz/corpus/$target" ${extra[$target]:-} >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb|stat::new_units_added)' "$log" || true
    grep -E '^#[0-9]+ +DONE' "$log" | tail -1 || true
  else
    failed+=("$target")
    tail -n 60 "$log"
    echo "== $target FAILED; the whole log is $log"
    find "$artifacts" -type f -newer "$started" | sort | while read -r artifact; do
      echo "   input saved as $artifact"
      echo "   replay it: $build/tests/fuzz/${target}_fuzzer $artifact"
      echo "          or: build/release/tests/fuzz/${target}_fuzz_replay $artifact"
    done
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
echo "Fuzzing found nothing in ${seconds} s per target (${targets[*]})."
