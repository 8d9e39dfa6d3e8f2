# Processes recorded by pid in "<pid_dir>/<name>.pid" files holding
# "pid start-time", so that a stale file whose pid has been reused by an
# unrelated process is never taken for ours. Sourced by the scripts that
# start services; they set pid_dir first.

start_time() { # pid -> the kernel's start time of that live process
  local stat fields
  stat=$(<"/proc/$1/stat") || return 1
  read -ra fields <<<"${stat##*) }"
  [[ ${fields[0]} != Z ]] || return 1 # an exited child that nobody reaped yet
  echo "${fields[19]}"
}
record() { echo "$2 $(start_time "$2")" >"$pid_dir/$1.pid"; } # name pid
running() { # name -> prints the pid when the recorded process still runs
  local pid started now
  [[ -f $pid_dir/$1.pid ]] && read -r pid started <"$pid_dir/$1.pid" || return 1
  now=$(start_time "$pid" 2>/dev/null) || return 1
  [[ $now == "$started" ]] && echo "$pid"
}
end_process() { # name
  local pid i
  if pid=$(running "$1"); then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do running "$1" >/dev/null || break; sleep 0.1; done
    if running "$1" >/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
      while running "$1" >/dev/null; do sleep 0.1; done
    fi
  fi
  rm -f "$pid_dir/$1.pid"
}
