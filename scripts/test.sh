#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh                 normal build, every test
#   scripts/test.sh asan            ASan+UBSan build, every test
#   scripts/test.sh tsan            TSan build, the tests labelled tsan
#   scripts/test.sh all             tsan, then asan, then normal (its summary last)
# REPLAYER_PRUNE_BUILDS=1 (CI sets it) removes a sanitizer build once its
# tests have passed, so the run never holds three builds on the disk.
# Extra arguments after the configuration go to ctest (e.g. -R platform).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

run_config() {
  local config=$1; shift
  local dir
  case $config in
    normal) dir=$root/build ;;
    asan) dir=$root/build-asan ;;
    tsan) dir=$root/build-tsan ;;
  esac
  echo "== $config: build"
  "$root/scripts/build.sh" "$config"
  echo "== $config: test"
  local selection=()
  [[ $config == tsan ]] && selection=(-L tsan)
  # Neither sanitizer follows __tls_get_addr: the compiler's runtime
  # guesses a dynamic TLS block's bounds from a header that this C library
  # no longer writes, and when a block happens to start 16 bytes into a
  # page it takes a made-up range: the leak check's exit scan dies on it
  # ("Tracer caught signal 11", about one player run in fifty), and the
  # thread checker dies clearing its shadow ("ThreadSanitizer failed to
  # allocate 0x1ec800005b000 bytes", every run of a test whose threads
  # happen to get such a block). Those blocks are heap blocks of the C
  # library's own, allocated through the intercepted malloc and found
  # through the thread's static TLS.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:intercept_tls_get_addr=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
  # The fuzz targets mutate from a new seed each run (REPLAYER_FUZZ_SEED
  # given replays one); each target prints it.
  export REPLAYER_FUZZ_SEED=${REPLAYER_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
  echo "== $config: fuzz seed $REPLAYER_FUZZ_SEED"
  # The run ends with the fixture's check that no program of the build and
  # no temporary file of the tests is left (cmake/TestRun.cmake).
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "${REPLAYER_JOBS:-$(nproc)}" "${selection[@]}" "$@")
}

prune_build() {
  [[ ${REPLAYER_PRUNE_BUILDS:-0} == 1 ]] || return 0
  echo "== removing $1 (its tests passed)"
  rm -rf "$1"
}

config=${1:-normal}
[[ $# -gt 0 ]] && shift
case $config in
  all)
    run_config tsan "$@"; prune_build "$root/build-tsan"
    run_config asan "$@"; prune_build "$root/build-asan"
    run_config normal "$@" ;;
  normal|asan|tsan) run_config "$config" "$@" ;;
  *) echo "test.sh: unknown configuration '$config' (normal, asan, tsan, all)" >&2; exit 2 ;;
esac
