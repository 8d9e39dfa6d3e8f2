#!/usr/bin/env bash
# The end check of a test run (scripts/check-leftovers.sh) against a run
# that leaves one of each kind behind on purpose: it must fail, name each
# one, and leave none of them.
#   check_leftovers_test.sh <check-leftovers.sh>
set -euo pipefail
check=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/check_leftovers_XXXXXX")
build=$(cd "$work" && pwd -P)/build
tmp=$build/test-tmp
mkdir -p "$build/bin"
uid=$(id -u)
pids=()
tag=$$-$RANDOM
cleanup() {
  ((${#pids[@]})) && kill -KILL "${pids[@]}" 2>/dev/null || true
  rm -rf "$work" "/tmp/replayer-check-$tag" "/tmp/replayer-check-cluster-"*"-$tag" "/dev/shm/replayer.$uid.check."*"$tag" "/dev/shm/replayer.$uid.check.sa."*
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

"$check" begin "$build" "$tmp"

# Every process below is started as a test of the run would start it: with
# the run's marker in its environment.
export REPLAYER_TEST_RUN=$build
# A script of the build folder (its program is the shell) and its child.
printf '#!/usr/bin/env bash\nsleep 1000 &\nwait\n' >"$build/bin/service.sh"
chmod +x "$build/bin/service.sh"
"$build/bin/service.sh" &
pids+=($!)
# A copy of a program run from a folder removed since.
mkdir "$work/gone"
cp "$(command -v sleep)" "$work/gone/copied-sleep"
"$work/gone/copied-sleep" 1000 &
pids+=($!)
rm -rf "$work/gone"
# A process in a session of its own, as a detached helper makes.
setsid sleep 1000 &
pids+=($!)
# A process that switched its user (only root can start one).
if ((uid == 0)) && command -v setpriv >/dev/null; then
  setpriv --reuid=65534 --regid=65534 --clear-groups sleep 1000 &
  pids+=($!)
fi
# Files: one in the tests' folder, one in /tmp, one shared-memory object,
# and the shared sections of two services: one that ended (left behind)
# and one that still runs (this script; another run's, not a leftover).
true &
ended=$!
wait "$ended"
dead_section=/dev/shm/replayer.$uid.check.sa.$ended.1
live_section=/dev/shm/replayer.$uid.check.sa.$$.1
touch "$tmp/left-file" "/tmp/replayer-check-$tag" "/dev/shm/replayer.$uid.check.$tag" "$dead_section" "$live_section"
# Two demo clusters' folders in /tmp: one whose recorded process ended
# (left behind) and one whose process still runs (this script: a
# benchmark's cluster beside the run, not a leftover).
dead_cluster=/tmp/replayer-check-cluster-dead-$tag
live_cluster=/tmp/replayer-check-cluster-live-$tag
mkdir -p "$dead_cluster/zookeeper" "$live_cluster/zookeeper"
echo "$ended 1" >"$dead_cluster/zookeeper/zookeeper.pid"
echo "$$ 1" >"$live_cluster/zookeeper/zookeeper.pid"
unset REPLAYER_TEST_RUN

# The children have started (the script's sleep too) before the check looks.
for _ in {1..100}; do
  [[ -n $(pgrep -P "${pids[0]}" sleep) ]] && break
  sleep 0.05
done
child=$(pgrep -P "${pids[0]}" sleep) || fail "the script's child did not start"

set +e
report=$("$check" end "$build" "$tmp" 2>&1)
result=$?
set -e
echo "$report"
((result == 1)) || fail "the check passed with leftovers (exit $result)"
for pid in "${pids[@]}" $child; do
  grep -q "pid $pid " <<<"$report" || fail "process $pid not named"
  # Ended means gone or a zombie waiting for this script.
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || state=""
  [[ -z $state || $state == Z ]] || fail "process $pid still runs (state $state)"
done
for entry in left-file "/tmp/replayer-check-$tag" "/dev/shm/replayer.$uid.check.$tag" "$dead_section" "$dead_cluster"; do
  grep -qF "$entry" <<<"$report" || fail "$entry not named"
done
[[ -e /tmp/replayer-check-$tag || -e /dev/shm/replayer.$uid.check.$tag || -e $tmp/left-file || -e $dead_section ||
   -e $dead_cluster ]] && fail "a left file was not removed"
for entry in "$live_section" "$live_cluster"; do
  grep -qF "$entry" <<<"$report" && fail "$entry, in use outside the run, was taken for a leftover"
  [[ -e $entry ]] || fail "$entry, in use outside the run, was removed"
done
rm -rf "$live_section" "$live_cluster"

# A second run that leaves nothing passes.
"$check" begin "$build" "$tmp"
"$check" end "$build" "$tmp" || fail "a clean run failed the check"

((failures == 0)) && echo "check_leftovers_test: passed"
exit $((failures > 0))
