#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each of them.
#   scripts/bench.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench
for bench in build-bench/bench/*_bench; do
  [[ "$(basename "$bench")" == *"${1:-}"* ]] || continue
  echo "== $(basename "$bench")"
  "$bench"
done
