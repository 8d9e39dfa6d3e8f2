# Processes recorded by pid in "<pid_dir>/<name>.pid" files holding
# "pid start-time", so that a stale file whose pid has been reused by an
# unrelated process is never taken for ours. Sourced by the scripts that
# start services; they set pid_dir first.

start_time() { # pid -> the kernel's start time of that live process
  local stat fields task
  stat=$(<"/proc/$1/stat") || return 1
  read -ra fields <<<"${stat##*) }"
  if [[ ${fields[0]} == Z ]]; then
    # The first thread shows Z as soon as it has ended itself, while the
    # process's other threads may still be ending and still hold its files
    # (a listening port among them): it is gone only when they are.
    for task in "/proc/$1/task/"*; do
      [[ ${task##*/} != "$1" && -e $task ]] && { echo "${fields[19]}"; return 0; }
    done
    return 1 # an exited child that nobody reaped yet
  fi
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
