#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs the tests.
#   scripts/test.sh             all three runs below, one after the other
#   scripts/test.sh --normal    the normal build and every test, in build/
#   scripts/test.sh --sanitize  every test built with AddressSanitizer and
#                               UndefinedBehaviorSanitizer, in build-sanitize/
#                               (the soak and the page tests, labels "soak" and
#                               "web", run in the normal build only: the page
#                               tests run no code of ours that the sanitizers see)
#   scripts/test.sh --tsan      the tests labelled "threaded" built with
#                               ThreadSanitizer, in build-tsan/
# Stops at the first run that fails. The builds keep line tables only (-g1):
# enough for backtraces and the sanitizers' reports, and much quicker to
# compile and link than full debug information.
set -euo pipefail
cd "$(dirname "$0")/.."

run() {
  local build options=() targets=() ctest_args=()
  local optimised_line_tables=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                               "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
  case "$1" in
    --normal)
      build=build
      options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
               "${optimised_line_tables[@]}")
      ;;
    --sanitize)
      build=build-sanitize
      options=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
               -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
      ctest_args=(-LE "soak|web")
      export UBSAN_OPTIONS=print_stacktrace=1
      ;;
    --tsan)
      build=build-tsan
      options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF
               "${optimised_line_tables[@]}")
      targets=(--target qv_threaded_tests)
      ctest_args=(-L threaded)
      export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp"
      ;;
    *)
      echo "usage: scripts/test.sh [--normal|--sanitize|--tsan]" >&2
      exit 2
      ;;
  esac
  echo "== scripts/test.sh $1 (in $build/)"
  cmake -S . -B "$build" -G Ninja "${options[@]}" >/dev/null
  local start=$SECONDS
  cmake --build "$build" "${targets[@]}"
  local built=$SECONDS
  local status=0
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "${ctest_args[@]}" || status=$?
  echo "== scripts/test.sh $1: built in $((built - start)) s, tested in $((SECONDS - built)) s"
  return $status
}

scripts/install-deps.sh
if [ $# -eq 0 ]; then
  run --normal
  run --sanitize
  run --tsan
else
  for what in "$@"; do run "$what"; done
fi
