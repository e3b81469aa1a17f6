#!/usr/bin/env bash
# Builds the benchmark tree (build/bench, RelWithDebInfo: a tree of its own,
# so that the test trees keep their build types) and runs every benchmark,
# each figure beside its baseline (docs/performance.md). Extra arguments go
# to every benchmark (for example --benchmark_filter=... or
# --benchmark_repetitions=5).
#
# SQLCipher exports SQLite's symbols, so its benchmark is a process of its
# own; the comparison with the vault store is made at the end from the two
# processes run in alternation, three times each, medians.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELMCRYPT_BUILD_BENCH=ON
cmake --build build/bench

for bench in build/bench/bench/*_bench; do
  echo "== ${bench##*/}"
  "$bench" --benchmark_min_time=1 "$@"
done

echo "== agent_start_workload (a fresh process; see docs/performance.md)"
build/bench/bench/agent_start_workload

if [[ -x build/bench/bench/sqlcipher_bench ]]; then
  echo "== SQLCipher raw-key open + read of 1 KiB / vault open + retrieve of 1 KiB, warm (target: 5 or more)"
  for round in 1 2 3; do
    build/bench/bench/sqlcipher_bench --benchmark_filter='RawKey/1024$' --benchmark_format=json \
      --benchmark_min_time=1 > "build/bench/sqlcipher-$round.json"
    build/bench/bench/warm_path_bench --benchmark_filter='^Figure/VaultOpenRetrieveWarm/1024$' \
      --benchmark_format=json --benchmark_min_time=1 > "build/bench/warm-$round.json"
  done
  python3 - build/bench <<'PY'
import json, statistics, sys
def times(kind):
    values = []
    for round in (1, 2, 3):
        run = json.load(open(f"{sys.argv[1]}/{kind}-{round}.json"))["benchmarks"][0]
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[run["time_unit"]]
        values.append(run["real_time"] * scale)
    return statistics.median(values)
peer, ours = times("sqlcipher"), times("warm")
print(f"SQLCipher raw key {peer * 1e6:.1f} us, ours warm {ours * 1e6:.1f} us: ratio {peer / ours:.2f} (target 5)")
PY
fi
