#!/usr/bin/env bash
# Builds the settings fuzzer with clang's libFuzzer and runs it for a bounded
# time.
#
#   run_fuzz.sh <source dir> <work dir> <seconds> [both|build|run]
#
# "build" only compiles <work dir>/settings_fuzz (the build does this when
# clang is there, so the suite's run is not spent compiling), "run" only runs
# the fuzzer built before, "both" (the default) does one then the other.
set -euo pipefail
src=$1
work=$2
seconds=${3:-30}
step=${4:-both}
case "$step" in
  both|build|run) ;;
  *) echo "run_fuzz.sh: unknown step '$step' (both, build or run)" >&2; exit 2 ;;
esac

if [ "$step" != run ]; then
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
  mkdir -p "$work"
  # Written aside and moved into place, so an interrupted build leaves no
  # half-written fuzzer behind.
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src/src" -I"$src/tests" "${sources[@]}" -o "$work/settings_fuzz.partial"
  mv -f "$work/settings_fuzz.partial" "$work/settings_fuzz"
fi

if [ "$step" != build ]; then
  if [ ! -x "$work/settings_fuzz" ]; then
    echo "run_fuzz.sh: $work/settings_fuzz is not built" >&2
    exit 1
  fi
  mkdir -p "$work/corpus"
  cp -n "$src/tests/fuzz/corpus/"* "$work/corpus/" 2>/dev/null || true
  cd "$work"
  ./settings_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=60 -print_final_stats=1 corpus 2>&1 | tail -n 12
fi
