#!/usr/bin/env bash
# Starts and stops the embedded default cluster with the demo recording in
# it, everything on loopback and under one state directory.
#   scripts/demo-cluster.sh start|stop <state-dir> [<build-dir>]
# start: ZooKeeper (scripts/test-services.sh), one of our storage services,
#   the meta server's bootstrap (tools/httpstub), the namespace set-up
#   (root's initial password, the storage node's record, the recording
#   service's account) and the demo recording written by tools/recwriter.
#   Writes <state-dir>/demo.env ("export NAME=value" lines: the data and
#   runtime directories the player must share, REPLAYER_ZK_AUTH_FILE, the
#   file of the cluster's ZooKeeper credential, and DEMO_URL, the recording's
#   address, DEMO_META, the meta server). The passwords and the credential
#   are made at random and kept in 0600 files of the state directory only.
#   DEMO_PARTICIPANTS (default 4) and DEMO_DURATION_S (default 60) shape
#   the recording; the benchmarks choose other media: DEMO_BIG (the big
#   camera video) with DEMO_BIG_SIZE (its WxH), DEMO_DOCUMENT=0 (neither the
#   shared document nor drawing: no data window beside the participants), DEMO_G711 (G.711 audio in
#   place of the AAC voice), DEMO_PICTURE_STAMPS (default 1: camera pictures
#   stamped with their record time, as a sender stamps them; 0: unstamped),
#   DEMO_SMALL (the small camera video, shown when several participants
#   share the window) with DEMO_SMALL_SIZE (its WxH), DEMO_AAC (another AAC file in place of the voice) and
#   DEMO_JOIN_STEP_MS
#   (later participants join on multiples of it: events of media that
#   repeat every second meet at the same record times with 1000) and
#   DEMO_SENDER_OFFSETS_MS ("MS,MS,...": how far each participant's own
#   clock, the one its media are stamped in, lies from the recorder's),
#   DEMO_SOUND_GAP_MS ("FROM,LENGTH": every participant's sound stops for
#   LENGTH ms from FROM ms on while its pictures go on).
# stop: ends every process start made, by its recorded pid (TERM, then
#   KILL), ZooKeeper included. Stopping what does not run succeeds.
set -euo pipefail

usage() { echo "usage: $0 start|stop <state-dir> [<build-dir>]" >&2; exit 2; }
(( $# == 2 || $# == 3 )) || usage
action=$1
[[ $action == start || $action == stop ]] || usage
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$2"
state=$(cd "$2" && pwd)
build=${3:-$root/build}
bin=$build/bin
services=$root/scripts/test-services.sh

fail() { echo "demo-cluster: $*" >&2; exit 1; }
# Writes standard input to the file $1, readable by this user alone: the
# files here name the cluster's ports and settings.
write_private() { (umask 077 && cat >"$1") && chmod 600 "$1"; }

pid_dir=$state
# shellcheck source=process-records.sh
source "$root/scripts/process-records.sh"
spawn() { # name command... : detached, its output in <name>.log
  setsid "${@:2}" </dev/null >"$state/$1.log" 2>&1 &
  record "$1" $!
}
wait_for() { # name what command... : polls while the process lives
  local i
  for ((i = 0; i < 300; i++)); do
    "${@:3}" >/dev/null 2>&1 && return 0
    running "$1" >/dev/null || { tail -n 20 "$state/$1.log" >&2; fail "$1 exited before $2"; }
    sleep 0.1
  done
  tail -n 20 "$state/$1.log" >&2
  fail "no $2 within 30 s"
}

stop_all() {
  end_process meta
  end_process storage
  "$services" stop zookeeper "$state" || true
  rm -f "$state/demo.env"
}

if [[ $action == stop ]]; then
  stop_all
  exit 0
fi

for program in storage-service httpstub democluster recwriter; do
  [[ -x $bin/$program ]] || fail "$bin/$program is not built"
done
media=$build/fixtures/recwriter
for file in big.h264 small.h264 voice.aac; do
  [[ -f $media/$file ]] || fail "$media/$file is not built"
done

stop_all
trap 'stop_all' ERR
rm -rf "$state/data" "$state/runtime" "$state/storage"
mkdir -p "$state/data" "$state/storage/data" "$state/storage/ss"
mkdir -m 0700 "$state/runtime"
export REPLAYER_DATA_DIR=$state/data REPLAYER_RUNTIME_DIR=$state/runtime

# Passwords of this cluster only, never on a command line.
secret() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }
(umask 077
  secret >"$state/root-password"
  printf 'user=recsvc\npassword=%s\n' "$(secret)" >"$state/data/rec_feed_account.cfg")

"$services" start zookeeper "$state" >/dev/null
# shellcheck source=/dev/null
source "$state/zookeeper.env"

spawn storage "$bin/storage-service" --tcp 127.0.0.1:0 --no-pipe --no-monitor \
  --data-dir "$state/storage/data" --ss-base "$state/storage/ss"
wait_for storage "ready line" grep -q '^storage-service ready tcp=' "$state/storage.log"
storage_port=$(sed -n 's/^storage-service ready tcp=\([0-9]*\) .*/\1/p' "$state/storage.log")

body='{"meta_node_list":["'$REPLAYER_ZK_ADDRESS'"],"ip_mapping_list":[],"server_time":"'$(date +%s%3N)'"}'
rm -f "$state/meta.port"
(umask 077 && spawn meta "$bin/httpstub" --port 0 --port-file "$state/meta.port" --body "$body")
wait_for meta "port" test -s "$state/meta.port"
meta=127.0.0.1:$(<"$state/meta.port")

# Root's initial password goes to the set-up program alone, never into the
# environment of ZooKeeper, the storage service or the bootstrap server.
REPLAYER_ROOT_INITIAL_PASSWORD=$(<"$state/root-password") \
  "$bin/democluster" --node "127.0.0.1:$storage_port" --meta "$meta" >"$state/democluster.log" 2>&1 ||
  { cat "$state/democluster.log" >&2; fail "the namespace set-up failed"; }

meeting=777
big=(--big "${DEMO_BIG:-$media/big.h264}")
[[ -n ${DEMO_BIG_SIZE:-} ]] && big+=(--big-size "$DEMO_BIG_SIZE")
small=(--small "${DEMO_SMALL:-$media/small.h264}")
[[ -n ${DEMO_SMALL_SIZE:-} ]] && small+=(--small-size "$DEMO_SMALL_SIZE")
audio=(--aac "${DEMO_AAC:-$media/voice.aac}")
[[ -n ${DEMO_G711:-} ]] && audio=(--g711 "$DEMO_G711")
document=(--doc "$media/doc.kpu")
timing=()
[[ -n ${DEMO_SENDER_OFFSETS_MS:-} ]] && timing=(--sender-offsets-ms "$DEMO_SENDER_OFFSETS_MS")
[[ -n ${DEMO_SOUND_GAP_MS:-} ]] &&
  timing+=(--sound-gap-from-ms "${DEMO_SOUND_GAP_MS%%,*}" --sound-gap-ms "${DEMO_SOUND_GAP_MS#*,}")
[[ ${DEMO_DOCUMENT:-1} == 0 ]] && document=(--whiteboard 0)
"$bin/recwriter" write --cluster "$meta" "${big[@]}" "${small[@]}" "${document[@]}" \
  "${audio[@]}" "${timing[@]}" --picture-stamps "${DEMO_PICTURE_STAMPS:-1}" --join-step-ms "${DEMO_JOIN_STEP_MS:-0}" \
  --seed 7 --participants "${DEMO_PARTICIPANTS:-4}" \
  --duration-s "${DEMO_DURATION_S:-60}" --meeting "$meeting" >"$state/recwriter.log" 2>&1 ||
  { cat "$state/recwriter.log" >&2; fail "writing the demo recording failed"; }
trap - ERR

printf 'export %s=%q\n' REPLAYER_DATA_DIR "$REPLAYER_DATA_DIR" REPLAYER_RUNTIME_DIR "$REPLAYER_RUNTIME_DIR" \
  REPLAYER_ZK_AUTH_FILE "$REPLAYER_ZK_AUTH_FILE" DEMO_URL "V2.0/$meta/$meeting" DEMO_META "$meta" |
  write_private "$state/demo.env"
echo "demo-cluster: ZooKeeper $REPLAYER_ZK_ADDRESS, storage 127.0.0.1:$storage_port, meta server $meta;" \
  "recording V2.0/$meta/$meeting"
