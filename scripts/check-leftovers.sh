#!/usr/bin/env bash
# The two ends of every test run (the CTest fixture "replayer_run", see
# cmake/TestRun.cmake).
#   scripts/check-leftovers.sh begin <build-dir> <test-tmp-dir>
#     makes the run's temporary folder and home (<build-dir>/test-home),
#     emptying what an interrupted run left in them, and notes what the
#     machine holds: its processes, whatever their user (pid and start
#     time), every entry in /tmp, /dev/shm and /var/tmp at any depth and of
#     any owner (the build folder and the checkout aside, where one lies
#     there), and the System V shared memory segments, semaphores and
#     message queues of this user.
#   scripts/check-leftovers.sh end <build-dir> <test-tmp-dir>
#     compares the machine with that note and fails on what the run left:
#     a process, an entry in /tmp, /dev/shm or /var/tmp (a new one inside a
#     folder that was there before too, when a name of the run's ties it to
#     the run), a System V object, anything in the temporary folder or in
#     the run's home; it names each one, then
#     ends those processes (by pid and start time, TERM then KILL) and
#     removes those entries, so that one failed run does not spoil the next.
#
# Which process is the run's. Every test gets the run's marker in its
# environment (REPLAYER_TEST_RUN=<build-dir>) and every process it starts
# inherits it. A process is the run's when it carries the marker (whatever
# its program or user), when its program lies in the build folder (also
# when that file was removed since), or when it is new since the run began,
# without a marker of its own (whatever its user: a program of the run may
# switch to another and drop its environment), and its nearest ancestor
# that is marked or older than the run is the run's: a marked ancestor, or
# the check's parent (ctest). A new process without a marker whose ancestors
# died (a detached helper started with a fresh environment) is the run's
# when its working folder lies in the build folder; when it lies elsewhere,
# nothing tells it apart from another user's program. A new process without
# a marker working in the build folder is the run's whatever its ancestors.
# Which entry is the run's: a new entry in /tmp, /dev/shm or /var/tmp,
# whoever owns it (named once, at the topmost new folder), or a new System V
# object of this user. Inside a folder that was there before the run, a new
# entry is the run's only when its name or a folder's it lies in is one the
# project's programs give ("replayer-*", "replayer.<uid>.*"), in any mode:
# such folders are other programs' working places (the socket folder of a
# live X server, the job folders of the harness that drives the run, which
# fill while it runs), never to be emptied on a guess. A shared section or a
# demo cluster's folder whose recorded process still runs and began before
# the entry was made is that process's (a benchmark's beside the run, or a
# run on another build folder), not a leftover.
#
# On a machine the run has alone (CI) every new process and entry without
# an owner of its own is the run's. On a machine shared with other runs and
# builds (REPLAYER_CHECK_SHARED=1), those are named as not counted and left
# alone; counted there are processes known to be the run's (above), entries
# under the run's own names ("replayer-*", "replayer.<uid>.*", the entry's
# own name or a folder's it lies in), and System V segments whose creator
# is a process of the run.
# Runs on several build folders keep apart: each has its own marker and
# its own temporary, runtime and home folders (cmake/TestRun.cmake). Two
# runs on one build folder at the same time see each other's tests.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd -P)
(( $# == 3 )) || { echo "usage: $0 begin|end <build-dir> <test-tmp-dir>" >&2; exit 2; }
action=$1
build=$(cd "$2" && pwd -P)
tmp=$3
home=$build/test-home
uid=$(id -u)
marker="REPLAYER_TEST_RUN=$build"
shared=${REPLAYER_CHECK_SHARED:-0}
# What the machine held when the run began.
before=$build/test-run-before
clock_ticks=$(getconf CLK_TCK)
boot_time=$(awk '/^btime/ {print $2}' /proc/stat)

stat_fields() { # pid -> the fields of /proc/<pid>/stat after the name
  local stat
  { stat=$(<"/proc/$1/stat"); } 2>/dev/null || return 1
  echo "${stat##*) }"
}
# Start time of a live process in the kernel's ticks since boot (fails for
# a gone process or a zombie).
start_time() {
  local fields
  read -ra fields <<<"$(stat_fields "$1")" || return 1
  ((${#fields[@]} > 19)) && [[ ${fields[0]} != Z ]] || return 1
  echo "${fields[19]}"
}
# The processes of the machine other than kernel threads, whatever their
# user, "pid start" a line.
machine_processes() {
  local dir pid fields
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    read -ra fields <<<"$(stat_fields "$pid" 2>/dev/null)" 2>/dev/null || continue
    ((${#fields[@]} > 19)) || continue
    [[ ${fields[0]} == Z ]] && continue
    (( fields[6] & 0x200000 )) && continue # PF_KTHREAD
    echo "$pid ${fields[19]}"
  done | LC_ALL=C sort
}
# Every entry of the shared temporary folders, any depth, any owner; a
# build folder that lies there is the run's own and looked at apart, and a
# checkout there is the developer's.
tmp_roots=(/tmp /dev/shm /var/tmp)
tmp_entries() {
  find "${tmp_roots[@]}" -mindepth 1 \( -path "$build" -o -path "$tmp" -o -path "$checkout" \) -prune -o -print \
    2>/dev/null | LC_ALL=C sort
}
# System V objects of this user: "kind id key creator" (creator: the
# creating process of a segment, "-" where the kernel does not say).
sysv_objects() {
  awk -v uid="$uid" 'FNR > 1 && $8 == uid { print "shm", $2, $1, $5 }' /proc/sysvipc/shm 2>/dev/null || true
  awk -v uid="$uid" 'FNR > 1 && $5 == uid { print "sem", $2, $1, "-" }' /proc/sysvipc/sem 2>/dev/null || true
  awk -v uid="$uid" 'FNR > 1 && $8 == uid { print "msg", $2, $1, "-" }' /proc/sysvipc/msg 2>/dev/null || true
}

if [[ $action == begin ]]; then
  rm -rf "$tmp" "$home"
  mkdir -p "$tmp" "$home" "$before"
  machine_processes >"$before/processes"
  tmp_entries >"$before/entries"
  sysv_objects | sort >"$before/sysv"
  exit 0
fi
[[ $action == end ]] || { echo "check-leftovers: unknown action '$action'" >&2; exit 2; }
# Carried by every process of this check, whatever becomes of its parents:
# the check runs again with it in its environment, where its subshells,
# which share the environment the check started with, show it too.
self_mark="REPLAYER_CHECK_SELF=$$.$(start_time $$)"
[[ ${REPLAYER_CHECK_SELF:-} == "${self_mark#*=}" ]] || exec env "$self_mark" "$0" "$@"
status=0
say() { echo "check-leftovers: $*" >&2; }
leftover() { status=1; say "$@"; }

# --- processes -------------------------------------------------------------
run_marker_of() { # pid -> the run marker in its environment, if any
  { tr '\0' '\n' <"/proc/$1/environ"; } 2>/dev/null | grep -m1 '^REPLAYER_TEST_RUN=' || true
}
older_than_run() { # pid start
  grep -qxF -- "$1 $2" "$before/processes" 2>/dev/null
}
in_build_folder() { # path -> true when it names a file in some build folder
  local dir=$1
  while [[ $dir == /* && $dir != / ]]; do
    [[ -f $dir/CMakeCache.txt ]] && return 0
    dir=${dir%/*}
  done
  return 1
}
parent_of() { # fails for a process that ended
  local fields
  read -ra fields <<<"$(stat_fields "$1")" 2>/dev/null || return 1
  ((${#fields[@]} > 1)) || return 1
  echo "${fields[1]}"
}
# Prints "run", "other" or "unknown" for a live process; "other" too for
# one that ended meanwhile.
owner_of() {
  local tries owner
  # An ancestor that ends during the walk hands its children to another
  # parent: the walk is made again from the new one.
  for tries in 1 2 3; do
    owner=$(owner_walk "$1") && { echo "$owner"; return; }
  done
  echo other
}
# owner_of's walk; fails when a process of the walk ended during it.
owner_walk() {
  local pid=$1 mark exe cwd p start
  grep -qzxF -- "$self_mark" "/proc/$pid/environ" 2>/dev/null && { echo other; return; }
  mark=$(run_marker_of "$pid")
  [[ $mark == "$marker" ]] && { echo run; return; }
  [[ -n $mark ]] && { echo other; return; }
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=""
  [[ $exe == "$build"/* ]] && { echo run; return; }
  start=$(start_time "$pid") || { echo other; return; }
  older_than_run "$pid" "$start" && { echo other; return; }
  cwd=$(readlink "/proc/$pid/cwd" 2>/dev/null) || cwd=""
  [[ $cwd == "$build" || $cwd == "$build"/* ]] && { echo run; return; }
  p=$pid
  while true; do
    p=$(parent_of "$p") || return 1
    ((p > 1)) || break
    ((p == $$)) && { echo other; return; } # the check's own pipeline
    mark=$(run_marker_of "$p")
    [[ $mark == "$marker" ]] && { echo run; return; }
    [[ -n $mark ]] && { echo other; return; }
    start=$(start_time "$p") || return 1
    if older_than_run "$p" "$start"; then
      ((p == PPID)) && echo run || echo other
      return
    fi
  done
  start_time "$pid" >/dev/null || { echo other; return; } # it ended
  if in_build_folder "$cwd" || in_build_folder "$exe"; then echo other; else echo unknown; fi
}
still_the_same() { # pid start
  [[ $(start_time "$1" 2>/dev/null) == "$2" ]]
}
# The run's processes, "pid start" a line; the unknown ones go to the file
# named by $1.
run_processes() {
  local pid start owner unknown_list=$1
  : >"$unknown_list"
  {
    # (Processes that end meanwhile make grep and find fail.)
    grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/||; s|/environ$||' || true
    find /proc/[0-9]*/exe -maxdepth 0 -lname "$build/*" 2>/dev/null | sed 's|^/proc/||; s|/exe$||' || true
    LC_ALL=C comm -13 "$before/processes" <(machine_processes) | cut -d' ' -f1
  } | sort -un | while read -r pid; do
    ((pid == $$)) && continue
    start=$(start_time "$pid") || continue
    owner=$(owner_of "$pid")
    # One that ended while it was looked at is no leftover.
    still_the_same "$pid" "$start" || continue
    case $owner in
      run) echo "$pid $start" ;;
      unknown)
        if ((shared)); then echo "$pid $start" >>"$unknown_list"; else echo "$pid $start"; fi ;;
    esac
  done
}
describe() { # pid
  local args exe
  args=$( { tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null) || args=""
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || exe="?"
  echo "pid $1 ($exe): $args"
}

# System V objects made since the run began, sorted out before the run's
# processes end: on a shared machine a segment is the run's when its
# creator is a process of the run.
sysv_left=()
if [[ -f $before/sysv ]]; then
  while read -r kind id key creator; do
    if ((shared)); then
      if [[ $creator == - ]] || ! [[ -d /proc/$creator ]] || [[ $(owner_of "$creator") != run ]]; then
        say "not counted on a shared machine, a new System V $kind of no known run: id $id key $key"
        continue
      fi
    fi
    sysv_left+=("$kind $id $key $creator")
  done < <(comm -13 "$before/sysv" <(sysv_objects | sort))
fi

if [[ -f $before/processes ]]; then
  mapfile -t left < <(run_processes "$before/unknown-processes")
  while read -r pid _; do
    say "not counted on a shared machine, a new process of no known run: $(describe "$pid")"
  done <"$before/unknown-processes"
  if ((${#left[@]})); then
    for entry in "${left[@]}"; do leftover "still running after the tests: $(describe "${entry%% *}")"; done
    for signal in TERM KILL; do
      alive=()
      for entry in "${left[@]}"; do still_the_same $entry && alive+=("${entry%% *}"); done
      ((${#alive[@]})) || break
      kill "-$signal" "${alive[@]}" 2>/dev/null || true
      for _ in {1..50}; do
        alive=()
        for entry in "${left[@]}"; do still_the_same $entry && alive+=("${entry%% *}"); done
        ((${#alive[@]})) || break
        sleep 0.1
      done
    done
  fi
else
  leftover "the run's beginning was not noted ($before/processes): nothing to compare with"
fi

# --- the run's own folders -------------------------------------------------
if [[ -d $tmp ]]; then
  # A demo cluster of a test killed at its time-out: its ZooKeeper and
  # services run outside the build folder, and are ended by its own script.
  for state in "$tmp"/replayer-demo-*/; do
    [[ -d $state ]] || continue
    leftover "a demo cluster was not stopped: ${state#"$tmp"/}"
    "$(dirname "$0")/demo-cluster.sh" stop "$state" || true
  done
  # Qt's own runtime folder, made in TMPDIR by every Qt program that runs
  # without XDG_RUNTIME_DIR; recreated on demand, not a test's file.
  rm -rf "$tmp/runtime-$(id -un)"
  # The programs' runtime folder of the run: the folder is made on
  # demand and stays; what is in it was left by a test.
  [[ -d $tmp/runtime ]] && rmdir "$tmp/runtime" 2>/dev/null || true
  shopt -s nullglob dotglob
  entries=("$tmp"/*)
  if ((${#entries[@]})); then
    for entry in "${entries[@]}"; do leftover "left in the temporary folder: ${entry#"$tmp"/}"; done
    rm -rf "${entries[@]}"
  fi
  shopt -u nullglob dotglob
fi
if [[ -d $home ]]; then
  # Caches that outside libraries keep in HOME by their own rule, whatever
  # the test: Mesa's compiled shaders and fontconfig's font index.
  rm -rf "$home/.cache/mesa_shader_cache" "$home/.cache/mesa_shader_cache_db" "$home/.cache/fontconfig"
  rmdir "$home/.cache" 2>/dev/null || true
  # The programs' data folder ($HOME/.local/share/replayer where no test
  # names another): made on demand by whatever asks for it, and it stays;
  # what is in it was left by a test.
  rmdir "$home/.local/share/replayer" "$home/.local/share" "$home/.local" 2>/dev/null || true
  mapfile -t entries < <(find "$home" -mindepth 1 \( -type d -empty -o ! -type d \) -print 2>/dev/null | sort)
  if ((${#entries[@]})); then
    for entry in "${entries[@]}"; do leftover "left in the run's home: ${entry#"$home"/}"; done
  fi
  rm -rf "$home"
  mkdir -p "$home"
fi

# --- /tmp, /dev/shm, /var/tmp and System V objects -------------------------
ours_by_name() { # path: the names the project's programs give, the entry's or a folder's above it
  local name rest=$1 root
  for root in "${tmp_roots[@]}"; do rest=${rest#"$root"/}; done
  while [[ -n $rest ]]; do
    name=${rest%%/*}
    name=${name#sem.} # a named POSIX semaphore
    [[ $name == replayer-* || $name == "replayer.$uid."* ]] && return 0
    [[ $rest == */* ]] || break
    rest=${rest#*/}
  done
  return 1
}
top_of() { # path -> its entry directly in one of the shared temporary folders
  local root rest
  for root in "${tmp_roots[@]}"; do
    if [[ $1 == "$root"/* ]]; then
      rest=${1#"$root"/}
      echo "$root/${rest%%/*}"
      return
    fi
  done
  echo "$1"
}
began_before() { # pid path: the process runs and began no later than the entry
  local start made
  start=$(start_time "$1" 2>/dev/null) || return 1
  made=$(stat -c %Z "$2" 2>/dev/null) || return 1
  ((boot_time + start / clock_ticks <= made))
}
# A shared section of a service that still runs is that service's, and a
# demo cluster's folder whose recorded processes still run is that
# cluster's (a benchmark's or the demo's): the run's own services were
# ended above, and its own clusters live in its temporary folder.
in_use() {
  local name=${1##*/} pid_file pid started
  if [[ $name =~ \.sa\.([0-9]+)\.[0-9]+$ ]]; then
    began_before "${BASH_REMATCH[1]}" "$1"
    return
  fi
  [[ -d $1 ]] || return 1
  for pid_file in "$1"/*.pid "$1"/*/*.pid; do
    [[ -f $pid_file ]] && read -r pid started _ <"$pid_file" 2>/dev/null && [[ $pid =~ ^[0-9]+$ ]] || continue
    if [[ -n $started ]]; then
      [[ $(start_time "$pid" 2>/dev/null) == "$started" ]] && return 0
    else
      began_before "$pid" "$pid_file" && return 0
    fi
  done
  return 1
}

if [[ -f $before/entries ]]; then
  made=()
  # The new entries; one inside a new folder goes with that folder.
  mapfile -t new_entries < <(LC_ALL=C comm -13 "$before/entries" <(tmp_entries))
  declare -A is_new=()
  for entry in "${new_entries[@]}"; do is_new[$entry]=1; done
  for entry in "${new_entries[@]}"; do
    [[ -n ${is_new[${entry%/*}]:-} ]] && continue
    # The folders every X server and X client share, made by the first
    # one on a machine (the test display's) to stay.
    [[ $entry =~ ^/tmp/\.(X11|ICE|XIM|font|Test)-unix$ ]] && continue
    top=$(top_of "$entry")
    # Inside a folder that was there before: only what carries the run's
    # names.
    [[ $top != "$entry" ]] && ! ours_by_name "$entry" && continue
    in_use "$entry" && continue
    [[ $top != "$entry" ]] && in_use "$top" && continue
    if ((shared)) && ! ours_by_name "$entry"; then
      say "not counted on a shared machine, a new entry of no known run: $entry"
      continue
    fi
    made+=("$entry")
  done
  if ((${#made[@]})); then
    for entry in "${made[@]}"; do leftover "left outside the temporary folder: $entry"; done
    rm -rf "${made[@]}"
  fi
fi

for entry in "${sysv_left[@]}"; do
  read -r kind id key _ <<<"$entry"
  leftover "left a System V object: $kind id $id key $key"
  case $kind in
    shm) ipcrm -m "$id" 2>/dev/null || true ;;
    sem) ipcrm -s "$id" 2>/dev/null || true ;;
    msg) ipcrm -q "$id" 2>/dev/null || true ;;
  esac
done
rm -rf "$before"
((status == 0)) && echo "check-leftovers: no process of the run in $build runs and nothing of it is left"
exit "$status"
