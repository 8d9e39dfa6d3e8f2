#!/usr/bin/env bash
# The two ends of every test run (the CTest fixture "replayer_run", see
# cmake/TestRun.cmake).
#   scripts/check-leftovers.sh begin <build-dir> <test-tmp-dir>
#     makes the tests' temporary folder, emptying what an interrupted run
#     left in it.
#   scripts/check-leftovers.sh end <build-dir> <test-tmp-dir>
#     fails when a process of ours whose program lies in the build folder
#     still runs, or when the temporary folder is not empty; it names each
#     one, then ends those processes (by pid, TERM then KILL) and empties
#     the folder, so that one failed run does not spoil the next.
# Two runs on one build folder at the same time see each other's tests:
# run one at a time.
set -euo pipefail
(( $# == 3 )) || { echo "usage: $0 begin|end <build-dir> <test-tmp-dir>" >&2; exit 2; }
action=$1
build=$(cd "$2" && pwd -P)
tmp=$3

if [[ $action == begin ]]; then
  rm -rf "$tmp"
  mkdir -p "$tmp"
  exit 0
fi
[[ $action == end ]] || { echo "check-leftovers: unknown action '$action'" >&2; exit 2; }

status=0
# One pass over /proc (a loaded machine runs thousands of processes): the
# exe links of our processes that point into the build folder.
left=()
while IFS= read -r exe_link; do
  pid=${exe_link#/proc/}
  pid=${pid%/exe}
  args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || args=""
  echo "check-leftovers: still running after the tests: pid $pid: $args" >&2
  left+=("$pid")
done < <(find /proc/[0-9]*/exe -maxdepth 0 -uid "$(id -u)" -lname "$build/*" 2>/dev/null)
if ((${#left[@]})); then
  status=1
  kill -TERM "${left[@]}" 2>/dev/null || true
  for _ in {1..50}; do
    alive=()
    for pid in "${left[@]}"; do [[ -e /proc/$pid/exe ]] && [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build"/* ]] && alive+=("$pid"); done
    ((${#alive[@]})) || break
    sleep 0.1
  done
  for pid in "${left[@]}"; do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$build"/* ]] && kill -KILL "$pid" 2>/dev/null || true
  done
fi

if [[ -d $tmp ]]; then
  # Qt's own runtime folder, made in TMPDIR by every Qt program that runs
  # without XDG_RUNTIME_DIR; recreated on demand, not a test's file.
  rm -rf "$tmp/runtime-$(id -un)"
  shopt -s nullglob dotglob
  entries=("$tmp"/*)
  if ((${#entries[@]})); then
    status=1
    for entry in "${entries[@]}"; do echo "check-leftovers: left in the temporary folder: ${entry#"$tmp"/}" >&2; done
    rm -rf "${entries[@]}"
  fi
fi
((status == 0)) && echo "check-leftovers: no process of $build runs and $tmp is empty"
exit "$status"
