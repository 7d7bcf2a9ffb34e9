#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each of them.
#   scripts/bench.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
for source in bench/*_bench.cpp; do
  name=$(basename "$source" .cpp)
  [[ "$name" == *"${1:-}"* ]] || continue
  cmake --build build-bench --target "$name"
  echo "== $name"
  if [ "$name" = shell_bench ] || [ "$name" = paste_bench ] || [ "$name" = key_listener_bench ] || [ "$name" = app_bench ] || [ "$name" = floating_bench ]; then
    tests/desktop/with-desktop.sh -- "build-bench/bench/$name"
  elif [ "$name" = latency_bench ]; then
    tests/desktop/with-desktop.sh -- tests/e2e/e2e-session.sh "build-bench/bench/$name"
  else
    "build-bench/bench/$name"
  fi
done
