#!/usr/bin/env bash
# The end check of a test run (scripts/check-leftovers.sh) against a run
# that leaves one of each kind behind on purpose: it must fail, name each
# leftover and leave none of them, and leave alone what is not the run's.
#   check_leftovers_test.sh <check-leftovers.sh>
# Leftovers that carry no mark of the run (a process started with a fresh
# environment far from the build folder, a /tmp entry of another name, a
# System V object whose creator ended) are the run's only on a machine the
# run has alone; with REPLAYER_CHECK_SHARED=1 the check must name them as
# not counted and leave them.
set -euo pipefail
check=$1
shared=${REPLAYER_CHECK_SHARED:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/check_leftovers_XXXXXX")
build=$(cd "$work" && pwd -P)/build
mkdir -p "$build"
tmp=$build/test-tmp
home=$build/test-home
mkdir -p "$build/bin"
touch "$build/CMakeCache.txt"
uid=$(id -u)
roots=(/tmp /dev/shm /var/tmp)
pids=()
sysv=()
tag=$$-$RANDOM
cleanup() {
  local children
  children=$(for pid in "${pids[@]}"; do pgrep -P "$pid"; done) || true
  ((${#pids[@]})) && kill -KILL "${pids[@]}" $children 2>/dev/null || true
  for object in "${sysv[@]}"; do ipcrm "${object%% *}" "${object#* }" 2>/dev/null || true; done
  for root in "${roots[@]}"; do rm -rf "$root"/replayer-check-*-"$tag" "$root"/check-other-*-"$tag"; done
  rm -rf "$work" "/tmp/replayer-check-$tag" "/tmp/check-harness-$tag" "/tmp/replayer-check-cluster-"*"-$tag" "/tmp/check-other-$tag" \
    "/dev/shm/replayer.$uid.check."*"$tag" "/dev/shm/replayer.$uid.check.sa."* "/dev/shm/sem.check-$tag"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
start_time() { local s; s=$(<"/proc/$1/stat"); s=${s##*) }; read -ra f <<<"$s"; echo "${f[19]}"; }
# Starts "$@" detached from this script (its parent ends at once) and
# prints its pid.
orphan() {
  local pid_file=$work/orphan.pid
  ( "$@" </dev/null >/dev/null 2>&1 & echo $! >"$pid_file" )
  cat "$pid_file"
}

# --- entries at any depth, of any owner, in every shared temporary folder:
# "path counted-when kept-folder" for each root, owner, name and layout:
#   top     a new file directly in the root
#   inside  a new file two levels into a folder that was there before the
#           run (the folder stays): the run's only under a name of the
#           run's; under another it is never counted, named or removed
#   nested  a new folder with new folders and a file in it (named once,
#           as the folder)
# A name of the run's ("replayer-...") counts on a shared machine too.
owners=(self)
((uid == 0)) && owners+=(nobody)
deep_rows=()
for root in "${roots[@]}"; do
  [[ -d $root ]] || continue
  for owner in "${owners[@]}"; do
    for prefix in replayer-check check-other; do
      when=always
      [[ $prefix == check-other ]] && when=alone
      old=$root/$prefix-inside-$owner-$tag
      mkdir -p "$old/sub"
      inside_when=$when
      [[ $prefix == check-other ]] && inside_when=never
      deep_rows+=("$root/$prefix-top-$owner-$tag $when -" "$old/sub/new $inside_when $old/sub"
        "$root/$prefix-nested-$owner-$tag $when -")
    done
  done
done
make_deep_entries() {
  local row path when kept owner
  for row in "${deep_rows[@]}"; do
    read -r path when kept <<<"$row"
    owner=${path##*/}
    [[ $kept == - ]] || owner=${kept%/sub}
    if [[ $path == */*-nested-* ]]; then
      mkdir -p "$path/a/b"
      touch "$path/a/b/file"
    else
      touch "$path"
    fi
    [[ ${owner##*/} == *-nobody-* ]] && chown -R 65534:65534 "$path"
  done
}

# The harness that drives a run (CI's too) keeps a job folder in /tmp and
# fills it while the run goes on, from a process that began before the run
# and carries no mark of it: a folder there before the run, receiving new
# files and folders, is never the run's.
harness=/tmp/check-harness-$tag
mkdir -p "$harness"
(
  unset REPLAYER_TEST_RUN
  while [[ ! -e $work/harness-go ]]; do sleep 0.05; done
  mkdir -p "$harness/job.1"
  echo 1 >"$harness/job.1/pid"
  echo out >"$harness/job.1/stdout"
  touch "$harness/waiter" "$work/harness-done"
  exec sleep 1000
) >/dev/null 2>&1 &
harness_writer=$!

"$check" begin "$build" "$tmp"
[[ -d $home && -d $tmp ]] || fail "begin did not make the run's home and temporary folder"

# --- processes: "pid what counted-when" ("always", or "alone": only on a
# machine the run has alone).
processes=()
# Every process below but the last two is started as a test of the run
# would start it: with the run's marker in its environment.
export REPLAYER_TEST_RUN=$build
# A script of the build folder (its program is the shell) and its child.
printf '#!/usr/bin/env bash\nsleep 1000 &\nwait\n' >"$build/bin/service.sh"
chmod +x "$build/bin/service.sh"
"$build/bin/service.sh" >/dev/null 2>&1 &
pids+=($!) && processes+=("$! script-of-the-build always")
# A copy of a program run from a folder removed since.
mkdir "$work/gone"
cp "$(command -v sleep)" "$work/gone/copied-sleep"
"$work/gone/copied-sleep" 1000 >/dev/null 2>&1 &
pids+=($!) && processes+=("$! copied-program always")
# (Removed only once the copy runs: its start may not have reached exec.)
for _ in {1..200}; do
  [[ $(readlink "/proc/${pids[-1]}/exe") == "$work/gone/copied-sleep" ]] && break
  sleep 0.05
done
rm -rf "$work/gone"
# A process in a session of its own, as a detached helper makes.
setsid sleep 1000 >/dev/null 2>&1 &
pids+=($!) && processes+=("$! own-session always")
# A process that switched its user (only root can start one).
if ((uid == 0)) && command -v setpriv >/dev/null; then
  setpriv --reuid=65534 --regid=65534 --clear-groups sleep 1000 >/dev/null 2>&1 &
  pids+=($!) && processes+=("$! changed-user always")
fi
# A process that switched its user and dropped its environment, the marker
# with it: under a marked parent that still runs, and detached in the build
# folder.
if ((uid == 0)) && command -v setpriv >/dev/null; then
  bash -c 'setpriv --reuid=65534 --regid=65534 --clear-groups env -i sleep 1000 & wait' >/dev/null 2>&1 &
  pids+=($!)
  switched_parent=$!
  pid=$(cd "$build" && orphan setpriv --reuid=65534 --regid=65534 --clear-groups env -i sleep 1000)
  pids+=("$pid") && processes+=("$pid switched-user-detached-in-build always")
fi
# A fresh environment under a marked parent that still runs.
bash -c 'env -i sleep 1000 & wait' >/dev/null 2>&1 &
pids+=($!) && processes+=("$! marked-parent always")
marked_parent=$!
# A fresh environment, detached, working in the build folder.
pid=$(cd "$build" && orphan env -i sleep 1000)
pids+=("$pid") && processes+=("$pid fresh-env-in-build always")
unset REPLAYER_TEST_RUN
# A fresh environment, detached, working elsewhere: nothing marks it.
pid=$(cd / && orphan env -i sleep 1000)
pids+=("$pid") && processes+=("$pid fresh-env-elsewhere alone")
# Another run's process (its marker names another build folder) running a
# program of this one: not this run's.
REPLAYER_TEST_RUN=$work/other-build "$build/bin/service.sh" >/dev/null 2>&1 &
other_run=$!
pids+=("$other_run" "$harness_writer")

# --- entries: "path counted-when" ------------------------------------------
entries=()
make_deep_entries
touch "$work/harness-go"
for _ in {1..200}; do
  [[ -e $work/harness-done ]] && break
  sleep 0.05
done
[[ -e $work/harness-done ]] || fail "the harness's writer did not write"
deep_rows+=("$harness/job.1 never $harness" "$harness/waiter never $harness")
true &
ended=$!
wait "$ended"
dead_section=/dev/shm/replayer.$uid.check.sa.$ended.1
live_section=/dev/shm/replayer.$uid.check.sa.$$.1
touch "$tmp/left-file" "/tmp/replayer-check-$tag" "/dev/shm/replayer.$uid.check.$tag" "$dead_section" \
  "$live_section" "/dev/shm/sem.check-$tag"
mkdir "/tmp/check-other-$tag"
mkdir -p "$home/.local/share/replayer"
touch "$home/.local/share/replayer/settings.ini"
entries+=("$tmp/left-file always" "/tmp/replayer-check-$tag always" "/dev/shm/replayer.$uid.check.$tag always"
  "$dead_section always" "/tmp/check-other-$tag alone" "/dev/shm/sem.check-$tag alone"
  "$home/.local/share/replayer/settings.ini always")
# Demo clusters' folders in /tmp: one whose recorded process ended, one
# whose pid file names a live process with another start time (the pid was
# reused), and one whose process still runs (this script: a benchmark's
# cluster beside the run, not a leftover).
dead_cluster=/tmp/replayer-check-cluster-dead-$tag
reused_cluster=/tmp/replayer-check-cluster-reused-$tag
live_cluster=/tmp/replayer-check-cluster-live-$tag
mkdir -p "$dead_cluster/zookeeper" "$reused_cluster/zookeeper" "$live_cluster/zookeeper"
echo "$ended 1" >"$dead_cluster/zookeeper/zookeeper.pid"
echo "$$ $(($(start_time $$) + 1))" >"$reused_cluster/zookeeper/zookeeper.pid"
echo "$$ $(start_time $$)" >"$live_cluster/zookeeper/zookeeper.pid"
entries+=("$dead_cluster always" "$reused_cluster always")
# System V objects; their creator (ipcmk) has ended.
shm_id=$(ipcmk -M 4096 | grep -o '[0-9]*$') && sysv+=("-m $shm_id")
sem_id=$(ipcmk -S 1 | grep -o '[0-9]*$') && sysv+=("-s $sem_id")
msg_id=$(ipcmk -Q | grep -o '[0-9]*$') && sysv+=("-q $msg_id")
sysv_rows=("shm id $shm_id alone" "sem id $sem_id alone" "msg id $msg_id alone")

# The children have started (the script's sleep too) before the check looks.
for _ in {1..100}; do
  [[ -n $(pgrep -P "${pids[0]}" sleep) ]] && [[ -n $(pgrep -P "$marked_parent" sleep) ]] && break
  sleep 0.05
done
child=$(pgrep -P "${pids[0]}" sleep) || fail "the script's child did not start"
processes+=("$child child-of-script always")
child=$(pgrep -P "$marked_parent" sleep) || fail "the fresh environment's child did not start"
processes+=("$child child-with-fresh-env always")
if [[ -n ${switched_parent:-} ]]; then
  for _ in {1..100}; do
    child=$(pgrep -P "$switched_parent") && [[ $(stat -c %u "/proc/$child") == 65534 ]] &&
      [[ $(readlink "/proc/$child/exe") == */sleep ]] && break
    sleep 0.05
  done
  child=$(pgrep -P "$switched_parent") || fail "the switched user's process did not start"
  processes+=("$child switched-user-under-marked-parent always")
fi

set +e
report=$("$check" end "$build" "$tmp" 2>&1)
result=$?
set -e
echo "$report"
((result == 1)) || fail "the check passed with leftovers (exit $result)"
counted() { [[ $1 == always ]] || ((!shared)); }
gone() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || state=""; [[ -z $state || $state == Z ]]; }
for row in "${processes[@]}"; do
  read -r pid what when <<<"$row"
  if counted "$when"; then
    grep -q "still running after the tests: pid $pid " <<<"$report" || fail "$what (pid $pid) not named"
    gone "$pid" || fail "$what (pid $pid) still runs"
  else
    grep -q "not counted.*pid $pid " <<<"$report" || fail "$what (pid $pid) not named as not counted"
    gone "$pid" && fail "$what (pid $pid), not counted, was ended"
  fi
done
grep -q "pid $other_run " <<<"$report" && fail "another run's process was taken for this run's"
grep -q "pid $harness_writer " <<<"$report" && fail "the harness's writer was taken for the run's"
gone "$harness_writer" && fail "the harness's writer was ended"
gone "$other_run" && fail "another run's process was ended"
for row in "${entries[@]}"; do
  read -r entry when <<<"$row"
  name=${entry#"$tmp"/}
  name=${name#"$home"/}
  if counted "$when"; then
    grep -qF "$name" <<<"$report" || fail "$entry not named"
    [[ -e $entry ]] && fail "$entry was not removed"
  else
    grep -qF "not counted on a shared machine, a new entry of no known run: $entry" <<<"$report" ||
      fail "$entry not named as not counted"
    [[ -e $entry ]] || fail "$entry, not counted, was removed"
  fi
done
for row in "${sysv_rows[@]}"; do
  read -r kind _ id when <<<"$row"
  if counted "$when"; then
    grep -q "left a System V object: $kind id $id " <<<"$report" || fail "System V $kind $id not named"
  else
    grep -q "not counted.*System V $kind of no known run: id $id " <<<"$report" ||
      fail "System V $kind $id not named as not counted"
  fi
done
for row in "${deep_rows[@]}"; do
  read -r entry when kept <<<"$row"
  if [[ $when == never ]]; then
    grep -qF "$entry" <<<"$report" && fail "$entry, in a folder there before the run, was named"
    [[ -e $entry ]] || fail "$entry, in a folder there before the run, was removed"
  elif counted "$when"; then
    grep -qxF "check-leftovers: left outside the temporary folder: $entry" <<<"$report" || fail "$entry not named"
    [[ -e $entry ]] && fail "$entry was not removed"
    if [[ $kept != - ]]; then
      [[ -d $kept ]] || fail "$kept, there before the run, was removed"
    fi
  else
    grep -qxF "check-leftovers: not counted on a shared machine, a new entry of no known run: $entry" <<<"$report" ||
      fail "$entry not named as not counted"
    [[ -e $entry ]] || fail "$entry, not counted, was removed"
  fi
  grep -qF "$entry/" <<<"$report" && fail "$entry named again for what is inside it"
done
for entry in "$live_section" "$live_cluster"; do
  grep -qF "$entry" <<<"$report" && fail "$entry, in use outside the run, was taken for a leftover"
  [[ -e $entry ]] || fail "$entry, in use outside the run, was removed"
done
[[ -d $home ]] && [[ -z $(ls -A "$home") ]] || fail "the run's home was not left empty"
rm -rf "$live_section" "$live_cluster"
cleanup
pids=()
sysv=()
work=$(mktemp -d "${TMPDIR:-/tmp}/check_leftovers_XXXXXX")
build=$(cd "$work" && pwd -P)/build
mkdir -p "$build"
tmp=$build/test-tmp

# A second run that leaves nothing passes.
"$check" begin "$build" "$tmp"
"$check" end "$build" "$tmp" || fail "a clean run failed the check"

((failures == 0)) && echo "check_leftovers_test: passed"
exit $((failures > 0))
