#!/usr/bin/env bash
# Runs every test case of the build's test programs alone, one program run
# per case (--gtest_filter), to find cases that pass only after another
# case of their program has run (a static set up by an earlier case, a
# module loaded by it, a file it left). Not part of a ctest run: it takes
# hours on a full build.
#   scripts/run-alone.sh <build-dir> [jobs] [ctest-name-regex]
# Each case gets its CTest test's environment, working folder and time-out.
# The sweep keeps apart from a ctest run on the same build folder: its own
# services (in <build-dir>/alone/services), temporary, home and data
# folders, and a run marker of its own, so that the end check of that run
# does not take the sweep's processes for its leftovers. Cases that need
# the display or the sound server take turns, as in ctest.
# Prints one line per failed case and a summary; the log of each failed
# case is kept in <build-dir>/alone/logs/. Exits 1 when a case failed.
set -euo pipefail
(( $# >= 1 && $# <= 3 )) || { echo "usage: $0 <build-dir> [jobs] [ctest-name-regex]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd -P)
jobs=${2:-2}
regex=${3:-.}
alone=$build/alone
services=$alone/services
logs=$alone/logs
rm -rf "$alone/test-tmp" "$alone/test-home" "$alone/test-data" "$logs"
mkdir -p "$services" "$logs" "$alone/test-tmp" "$alone/test-home" "$alone/test-data"

tests_json=$(cd "$build" && ctest --show-only=json-v1 -R "$regex")
# The gtest programs of the selection (fuzz targets aside): one line per test, fields split by
# the record separator (a field may be empty): name, time-out, working
# folder, services, the command (its words joined by the unit separator),
# the environment (joined likewise).
mapfile -t rows < <(jq -r --arg tests "$build/tests/" '
  .tests[] | select(.command != null)
  | select(any(.command[]; startswith($tests)))
  | (reduce (.properties // [])[] as $p ({}; .[$p.name] = $p.value)) as $props
  | select(($props.LABELS // []) | index("fuzz") | not)
  | [ .name,
      ($props.TIMEOUT // 300 | tostring),
      ($props.WORKING_DIRECTORY // "."),
      ([($props.FIXTURES_REQUIRED // [])[] | select(startswith("service_")) | ltrimstr("service_")] | join(",")),
      (.command | join("\u001f")),
      (($props.ENVIRONMENT // []) | join("\u001f")) ] | join("\u001e")' <<<"$tests_json")

needed=$(for row in "${rows[@]}"; do IFS=$'\x1e' read -r _ _ _ svc _ <<<"$row"; tr ',' '\n' <<<"$svc"; done | sort -u | grep -v '^$' || true)
stop_services() {
  for service in $needed; do "$root/scripts/test-services.sh" stop "$service" "$services" >/dev/null 2>&1 || true; done
}
trap stop_services EXIT
export REPLAYER_TEST_RUN=$alone
for service in $needed; do "$root/scripts/test-services.sh" start "$service" "$services" >/dev/null; done

# The environment of a test moved to the sweep's folders.
sweep_env() {
  local item
  local -a out=()
  IFS=$'\x1f' read -r -a items <<<"$1"
  for item in "${items[@]}"; do
    [[ -z $item ]] && continue
    case $item in
      REPLAYER_TEST_RUN=*) item=REPLAYER_TEST_RUN=$alone ;;
      *) item=${item//"$build/test-"/"$alone/test-"} ;;
    esac
    out+=("$item")
  done
  printf '%s\n' "${out[@]}"
}

# One line per case: the row's index and the case's full name.
cases_file=$alone/cases.list
: >"$cases_file"
for i in "${!rows[@]}"; do
  IFS=$'\x1e' read -r name _ dir _ command envs <<<"${rows[$i]}"
  # The test's own command and environment: a filter of its own narrows
  # the listing as it narrows the run, and a program with a window needs
  # its display even to list.
  IFS=$'\x1f' read -r -a argv <<<"${command//"$build/services"/"$services"}"
  mapfile -t env_items < <(sweep_env "$envs")
  program=""
  for word in "${argv[@]}"; do [[ $word == "$build/tests/"* ]] && { program=$word; break; }; done
  [[ -x $program ]] || { echo "run-alone: $name: its program is not built" >&2; continue; }
  { (cd "$dir" && timeout 60 env "${env_items[@]}" "${argv[@]}" --gtest_list_tests 2>/dev/null) || true; } |
    awk -v i="$i" '
      /^[^ ]/ { suite = $1; next }
      /^  / { name = $1; if (suite !~ /^DISABLED_/ && name !~ /^DISABLED_/) print i "\t" suite name }' >>"$cases_file"
done

run_case() { # index case
  local i=$1 case=$2 name timeout dir svc command envs
  IFS=$'\x1e' read -r name timeout dir svc command envs <<<"${rows[$i]}"
  IFS=$'\x1f' read -r -a argv <<<"${command//"$build/services"/"$services"}"
  mapfile -t env_items < <(sweep_env "$envs")
  local log=$logs/$name.${case//\//_}.log
  local lock=/dev/null
  [[ ,$svc, == *,xvfb,* || ,$svc, == *,pulse,* || ,$svc, == *,xvfb_noglx,* ]] && lock=$alone/display.lock
  if (cd "$dir" && flock "$lock" timeout -k 10 "${timeout%.*}" env "${env_items[@]}" \
        "${argv[@]}" --gtest_filter="$case" >"$log" 2>&1); then
    rm -f "$log"
  else
    echo "FAILED ALONE: $name $case (log: $log)"
  fi
}
export -f run_case sweep_env
export alone build services logs
rows_dump=$(printf '%s\n' "${rows[@]}")
export rows_dump
total=$(wc -l <"$cases_file")
echo "run-alone: $total cases of ${#rows[@]} programs, $jobs at a time"
set +e
# shellcheck disable=SC2016
tr '\t' '\n' <"$cases_file" | xargs -d '\n' -n 2 -P "$jobs" bash -c \
  'mapfile -t rows <<<"$rows_dump"; run_case "$1" "$2"' _ | tee "$alone/failed.list"
set -e
failed=$(grep -c '^FAILED ALONE' "$alone/failed.list" || true)
echo "run-alone: $((total - failed)) of $total cases passed alone"
((failed == 0))
