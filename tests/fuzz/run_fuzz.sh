#!/usr/bin/env bash
# Builds the settings fuzzer with clang's libFuzzer and runs it for a bounded
# time.   run_fuzz.sh <source dir> <work dir> <seconds>
set -euo pipefail
src=$1
work=$2
seconds=${3:-30}
mkdir -p "$work/corpus"
cp -n "$src/tests/fuzz/corpus/"* "$work/corpus/" 2>/dev/null || true

sources=(
  "$src/tests/fuzz/settings_fuzz.cpp"
  "$src/tests/fakes/fake_shell.cpp"
  "$src/src/model/settings.cpp"
  "$src/src/hotkey/shortcut.cpp"
  "$src/src/logging/logging.cpp"
  "$src/src/util/"*.cpp
  "$src/src/platform/shell.cpp"
  "$src/src/platform/main_queue.cpp"
  "$src/src/platform/bridge.cpp"
  "$src/src/platform/data_dir.cpp"
)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/src" -I"$src/tests" "${sources[@]}" -o "$work/settings_fuzz"

cd "$work"
./settings_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=60 -print_final_stats=1 corpus 2>&1 | tail -n 12
