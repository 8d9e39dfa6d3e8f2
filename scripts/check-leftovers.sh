#!/usr/bin/env bash
# The two ends of every test run (the CTest fixture "replayer_run", see
# cmake/TestRun.cmake).
#   scripts/check-leftovers.sh begin <build-dir> <test-tmp-dir>
#     makes the tests' temporary folder, emptying what an interrupted run
#     left in it, and notes what of ours /tmp and /dev/shm already hold.
#   scripts/check-leftovers.sh end <build-dir> <test-tmp-dir>
#     fails when a process of the run still runs, when the temporary folder
#     is not empty, or when /tmp or /dev/shm hold an entry of ours that the
#     run made; it names each one, then ends those processes (by pid, TERM
#     then KILL) and removes those entries, so that one failed run does not
#     spoil the next.
# A process of the run is one that carries the run's marker in the
# environment it started with (REPLAYER_TEST_RUN=<build-dir>, which every
# test gets and every process it starts inherits), whatever its program or
# user, or one whose program lies in the build folder (also when that file
# was removed since).
# Two runs on one build folder at the same time see each other's tests.
# Runs on several build folders keep apart: each has its own temporary and
# runtime folders (cmake/TestRun.cmake), and a shared section whose service
# still runs is left to that service.
set -euo pipefail
(( $# == 3 )) || { echo "usage: $0 begin|end <build-dir> <test-tmp-dir>" >&2; exit 2; }
action=$1
build=$(cd "$2" && pwd -P)
tmp=$3
marker="REPLAYER_TEST_RUN=$build"
# What /tmp and /dev/shm held of ours when the run began.
before=$build/test-run-before.list

# Entries of ours in /tmp and /dev/shm, one path a line: the names the
# project's programs and tests give them (runtime and demo folders
# "replayer-*", shared sections "replayer.<uid>.*").
our_shared_entries() {
  find /tmp /dev/shm -mindepth 1 -maxdepth 1 -user "$(id -u)" \( -name 'replayer-*' -o -name "replayer.$(id -u).*" \) \
    -print 2>/dev/null | sort
}

if [[ $action == begin ]]; then
  rm -rf "$tmp"
  mkdir -p "$tmp"
  our_shared_entries >"$before"
  exit 0
fi
[[ $action == end ]] || { echo "check-leftovers: unknown action '$action'" >&2; exit 2; }

# The processes of the run, in one pass over /proc (a loaded machine runs
# thousands of processes): the marker in their environment, or their
# program in the build folder.
run_processes() {
  {
    grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||'
    find /proc/[0-9]*/exe -maxdepth 0 -lname "$build/*" 2>/dev/null | sed 's|^/proc/||; s|/exe$||'
  } | sort -un | grep -vx -- "$$" || true
}

status=0
mapfile -t left < <(run_processes)
if ((${#left[@]})); then
  status=1
  for pid in "${left[@]}"; do
    args=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || args=""
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe="?"
    echo "check-leftovers: still running after the tests: pid $pid ($exe): $args" >&2
  done
  kill -TERM "${left[@]}" 2>/dev/null || true
  for _ in {1..50}; do
    mapfile -t alive < <(run_processes)
    ((${#alive[@]})) || break
    sleep 0.1
  done
  mapfile -t alive < <(run_processes)
  ((${#alive[@]})) && kill -KILL "${alive[@]}" 2>/dev/null || true
fi

if [[ -d $tmp ]]; then
  # A demo cluster of a test killed at its time-out: its ZooKeeper and
  # services run outside the build folder, and are ended by its own script.
  for state in "$tmp"/replayer-demo-*/; do
    [[ -d $state ]] || continue
    echo "check-leftovers: a demo cluster was not stopped: ${state#"$tmp"/}" >&2
    status=1
    "$(dirname "$0")/demo-cluster.sh" stop "$state" || true
  done
  # Qt's own runtime folder, made in TMPDIR by every Qt program that runs
  # without XDG_RUNTIME_DIR; recreated on demand, not a test's file.
  rm -rf "$tmp/runtime-$(id -un)"
  # The programs' runtime folder of the run: the folder is made on
  # demand and stays; what is in it was left by a test.
  if [[ -d $tmp/runtime ]]; then
    rmdir "$tmp/runtime" 2>/dev/null ||
      for entry in "$tmp"/runtime/* "$tmp"/runtime/.[!.]*; do
        [[ -e $entry ]] && echo "check-leftovers: left in the temporary folder: ${entry#"$tmp"/}" >&2
      done
  fi
  shopt -s nullglob dotglob
  entries=("$tmp"/*)
  if ((${#entries[@]})); then
    status=1
    for entry in "${entries[@]}"; do echo "check-leftovers: left in the temporary folder: ${entry#"$tmp"/}" >&2; done
    rm -rf "${entries[@]}"
  fi
fi

# A shared section of a service that still runs is that service's, and a
# demo cluster's folder whose recorded processes still run is that
# cluster's (a benchmark's or the demo's): the run's own services were
# ended above, and its own clusters live in its temporary folder.
in_use() {
  local name=${1##*/} pid_file pid
  if [[ $name =~ \.sa\.([0-9]+)\.[0-9]+$ ]]; then
    kill -0 "${BASH_REMATCH[1]}" 2>/dev/null
    return
  fi
  [[ -d $1 ]] || return 1
  for pid_file in "$1"/*.pid "$1"/*/*.pid; do
    [[ -f $pid_file ]] && read -r pid _ <"$pid_file" 2>/dev/null && [[ $pid =~ ^[0-9]+$ ]] &&
      kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}

if [[ -f $before ]]; then
  made=()
  while IFS= read -r entry; do
    in_use "$entry" || made+=("$entry")
  done < <(comm -13 "$before" <(our_shared_entries))
  if ((${#made[@]})); then
    status=1
    for entry in "${made[@]}"; do echo "check-leftovers: left outside the temporary folder: $entry" >&2; done
    rm -rf "${made[@]}"
  fi
  rm -f "$before"
fi
((status == 0)) && echo "check-leftovers: no process of the run in $build runs and nothing of it is left"
exit "$status"
