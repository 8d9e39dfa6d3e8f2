#!/usr/bin/env bash
# Starts and stops the outside services that tests use for real, each on
# demand, on loopback or unix sockets only, with everything under one state dir.
#   scripts/test-services.sh start|stop xvfb|xvfb_noglx|pulse|zookeeper <state-dir>
# start: runs the service in <state-dir>/<service>/, waits until it answers
#   (at most ~30 s) and writes its client environment to <state-dir>/<service>.env
#   as "export NAME=value" lines. A service that already runs is left alone.
#   ZooKeeper's environment also names the cluster credential's file.
# stop: ends the service by its recorded pid (TERM, then KILL) and removes its
#   env file. Stopping a service that does not run succeeds.
# xvfb_noglx is a second display without the GLX extension (where no OpenGL
# render can be set up), named by REPLAYER_NOGLX_DISPLAY and
# REPLAYER_NOGLX_XAUTHORITY so that DISPLAY stays the first one's.
# halt, resume (zookeeper only): end the server but keep its data, port and
#   env file; start it again from them (a server restart, as clients see it).
# A pid file holds "pid start-time", so a stale file whose pid has been reused
# by an unrelated process is never taken for the service.
set -euo pipefail

usage() { echo "usage: $0 start|stop xvfb|xvfb_noglx|pulse|zookeeper <state-dir>, or halt|resume zookeeper <state-dir>" >&2; exit 2; }
(( $# == 3 )) || usage
action=$1 service=$2
[[ $action == start || $action == stop ]] ||
  { [[ $action == halt || $action == resume ]] && [[ $service == zookeeper ]]; } || usage
[[ $service == xvfb || $service == xvfb_noglx || $service == pulse || $service == zookeeper ]] || usage
mkdir -p "$3"
state=$(cd "$3" && pwd)
dir=$state/$service
env_file=$state/$service.env
pid_dir=$dir
ready_seconds=30

fail() { echo "test-services: $service: $*" >&2; exit 1; }
# Writes standard input to the file $1, readable by this user alone: the
# files here name the services' ports and the cluster's settings.
write_private() { (umask 077 && cat >"$1") && chmod 600 "$1"; }

# One start or stop of a service at a time (two ctest runs on one build dir).
exec 9>"$state/$service.lock"
flock -w 120 9 || fail "another start or stop holds $state/$service.lock"

# shellcheck source=process-records.sh
source "$(dirname "$0")/process-records.sh"
spawn() { # name log command... : runs the command detached from our session
  setsid "${@:3}" </dev/null >>"$2" 2>&1 9>&- &
  record "$1" $!
}
wait_until() { # name what command... : polls the command while the process lives
  local deadline=$((SECONDS + ready_seconds))
  until "${@:3}" >/dev/null 2>&1; do
    running "$1" >/dev/null || failed_start "$1 exited before $2"
    ((SECONDS < deadline)) || failed_start "no $2 within ${ready_seconds} s"
    sleep 0.1
  done
}
failed_start() {
  echo "test-services: $service: $*; last lines of $dir/*.log:" >&2
  tail -n 20 "$dir"/*.log >&2 || true
  stop_service
  exit 1
}

start_xvfb() { # [display variable, authority variable, server arguments...]
  local display_var=${1:-DISPLAY} auth_var=${2:-XAUTHORITY}
  shift $(( $# >= 2 ? 2 : $# ))
  # The server accepts every cookie in its file whatever the display; clients
  # need an entry for the display, known only once the server has chosen it.
  local cookie
  cookie=$(mcookie)
  touch "$dir/xauth"
  xauth -q -f "$dir/xauth" add :0 . "$cookie"
  spawn "$service" "$dir/xvfb.log" Xvfb -displayfd 3 -nolisten tcp -noreset -auth "$dir/xauth" \
    -screen 0 1280x720x24 "$@" 3>"$dir/display"
  wait_until "$service" "display number" grep -q '^[0-9]\+$' "$dir/display"
  local display
  display=:$(<"$dir/display")
  xauth -q -f "$dir/xauth" remove :0
  xauth -q -f "$dir/xauth" add "$display" . "$cookie"
  wait_until "$service" "X server answer" env DISPLAY="$display" XAUTHORITY="$dir/xauth" xdpyinfo
  printf 'export %s=%s\nexport %s=%q\n' "$display_var" "$display" "$auth_var" "$dir/xauth" | write_private "$env_file"
}

start_xvfb_noglx() { start_xvfb REPLAYER_NOGLX_DISPLAY REPLAYER_NOGLX_XAUTHORITY -extension GLX; }

start_pulse() {
  local runtime=$dir/runtime socket=$dir/runtime/native
  mkdir -m 0700 "$runtime" "$dir/home"
  # No shared memory between the daemon and its clients: with memfd blocks
  # the daemon of Debian 12 can lose track of a client's block, fall back
  # to copying and then abort on an assertion (memblock.c stat_remove),
  # taking every later sound test with it. Copying over the socket costs
  # nothing that matters here.
  printf 'autospawn = no\nenable-shm = no\nenable-memfd = no\n' >"$dir/client.conf"
  local -a client_env=(env PULSE_SERVER="unix:$socket" PULSE_COOKIE="$dir/home/.config/pulse/cookie"
    PULSE_CLIENTCONFIG="$dir/client.conf")
  # A private HOME and XDG_RUNTIME_DIR keep the daemon's cookie and state here.
  spawn pulse "$dir/pulse.log" env HOME="$dir/home" XDG_RUNTIME_DIR="$runtime" \
    pulseaudio -n --exit-idle-time=-1 --disallow-exit --use-pid-file=no --disable-shm=yes \
    --high-priority=no --realtime=no --log-target=stderr \
    --load="module-native-protocol-unix socket=$socket" \
    --load="module-null-sink sink_name=out rate=48000 channels=2 norewinds=1" \
    --load=module-always-sink
  wait_until pulse "null sink" "${client_env[@]}" sh -c 'pactl list short sinks | grep -q "^[0-9]*\sout\s"'
  # An idle null sink stalls a new stream's first write by ~2 s; a low-latency
  # reader on its monitor keeps it running.
  spawn monitor "$dir/monitor.log" "${client_env[@]}" \
    pacat --record --raw --device=out.monitor --rate=48000 --channels=2 --latency-msec=10 \
    --client-name=replayer-monitor /dev/null
  wait_until monitor "monitor reader" "${client_env[@]}" sh -c 'pactl list source-outputs | grep -q replayer-monitor'
  printf 'export %q\n' "${client_env[@]:1}" | write_private "$env_file"
}

free_port() { # a loopback port nothing listens on, below the ephemeral range
  local port
  for _ in {1..50}; do
    port=$((20000 + RANDOM % 12000))
    [[ -z $(ss -Hltn "sport = :$port") ]] && { echo "$port"; return; }
  done
  fail "no free port found"
}

start_zookeeper() {
  local port
  # The snapshots and logs hold every node, the cluster's records included:
  # this user's alone.
  mkdir -m 0700 "$dir/data"
  port=$(free_port)
  write_private "$dir/zoo.cfg" <<EOF
tickTime=2000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
admin.enableServer=false
4lw.commands.whitelist=ruok,srvr
EOF
  # The cluster's ZooKeeper credential (storage/common/zk_auth.h): made at
  # random for this server, kept in a 0600 file that only its path names.
  (umask 077
    printf 'user=replayer\nsecret=%s\n' "$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')" >"$dir/zk_auth.cfg")
  run_zookeeper "$port"
  printf 'export REPLAYER_ZK_ADDRESS=127.0.0.1:%s\nexport REPLAYER_ZK_AUTH_FILE=%q\n' "$port" "$dir/zk_auth.cfg" |
    write_private "$env_file"
}

run_zookeeper() { # port: the server of $dir/zoo.cfg, until it answers
  # What the server writes (snapshots, logs) is nobody else's to read.
  # Without -XX:-UsePerfData the JVM keeps a statistics file in
  # /tmp/hsperfdata_<user>, a folder that outlives it.
  (umask 077
    spawn zookeeper "$dir/zookeeper.log" java -Xmx256m -XX:+UseSerialGC -XX:-UsePerfData \
      -cp "$dir:/usr/share/java/zookeeper.jar" org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg")
  wait_until zookeeper "ruok answer on 127.0.0.1:$1" \
    timeout 5 sh -c "echo ruok | nc -q1 -w2 127.0.0.1 $1 | grep -q imok"
}

stop_service() {
  case $service in
    pulse) end_process monitor; end_process pulse ;;
    *) end_process "$service" ;;
  esac
  rm -f "$env_file"
}

if [[ $action == stop ]]; then
  stop_service
  exit 0
fi
if [[ $action == halt ]]; then
  end_process zookeeper
  exit 0
fi
if [[ $action == resume ]]; then
  [[ -f $dir/zoo.cfg && -f $env_file ]] || fail "nothing to resume in $dir"
  running zookeeper >/dev/null || run_zookeeper "$(sed -n 's/^clientPort=//p' "$dir/zoo.cfg")"
  exit 0
fi
if running "$service" >/dev/null && [[ -f $env_file ]] &&
  { [[ $service != pulse ]] || running monitor >/dev/null; }; then
  exit 0
fi
stop_service
rm -rf "$dir"
mkdir -p "$dir"
"start_$service"
