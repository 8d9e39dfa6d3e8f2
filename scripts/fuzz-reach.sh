#!/usr/bin/env bash
# What each fuzz target reaches in a bounded run: builds the fuzz targets
# with line coverage (build-cov/), runs each as the test suite does (its
# corpus folder, a time limit) and prints its seed count and, for every
# source file of the project it ran, the lines reached.
#   scripts/fuzz-reach.sh [seconds per target]      (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-5}
dir=$root/build-cov

source "$root/scripts/configure.sh"
configure_build "$dir" \
  -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DREPLAYER_BENCHMARKS=OFF

# The fuzz tests, as ctest would run them: name, working folder, command
# (ctest knows a command once its program is built).
fuzz_tests() {
  (cd "$dir" && ctest --show-only=json-v1 -L fuzz) | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    if "fuzz" in props.get("LABELS", []):
        print("\t".join([t["name"], props.get("WORKING_DIRECTORY", ".")] + t.get("command", [])))'
}
mapfile -t targets < <(fuzz_tests | cut -f1)
cmake --build "$dir" --parallel "${REPLAYER_JOBS:-$(nproc)}" --target "${targets[@]}" >/dev/null
mapfile -t tests < <(fuzz_tests)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

printf '%-22s %6s  %s\n' target seeds "lines reached in the project's sources (tests and the fuzz driver left out)"
for line in "${tests[@]}"; do
  IFS=$'\t' read -r -a fields <<< "$line"
  name=${fields[0]}
  workdir=${fields[1]}
  command=("${fields[@]:2}")
  corpus=${command[-1]}
  seeds=$(find "$corpus" -type f | wc -l)
  find "$dir" -name '*.gcda' -delete
  args=()
  for arg in "${command[@]:1}"; do
    [[ $arg == -max_total_time=* ]] && arg=-max_total_time=$seconds
    args+=("$arg")
  done
  if ! (cd "$workdir" && TMPDIR=$scratch "${command[0]}" "${args[@]}" >/dev/null 2>&1); then
    printf '%-22s %6s  the run failed\n' "$name" "$seeds"
    continue
  fi
  # gcov's summary of every file the run touched, per translation unit; a
  # header counted in several units keeps its best figure.
  (cd "$dir" && find . -name '*.gcda' -print0 | xargs -0 -r gcov -n -r -s "$root" 2>/dev/null) | python3 -c '
import re, sys
name, seeds = sys.argv[1], sys.argv[2]
best = {}
current = None
for line in sys.stdin:
    m = re.match(r"File .(.*).$", line.strip())
    if m:
        current = re.sub(r"^(\.\./)+", "", m.group(1))
        continue
    m = re.match(r"Lines executed:([0-9.]+)% of ([0-9]+)", line.strip())
    if m and current:
        total = int(m.group(2))
        hit = round(float(m.group(1)) * total / 100)
        skip = "/tests/" in current or current.startswith("tests/") or current.startswith("cmake/") or current.startswith("/")
        if not skip and hit > 0 and hit >= best.get(current, (0, 0))[0]:
            best[current] = (hit, total)
        current = None
hit = sum(h for h, _ in best.values())
total = sum(t for _, t in best.values())
files = sorted(best.items(), key=lambda kv: -kv[1][0])
print(f"{name:<22} {seeds:>6}  {hit}/{total} lines in {len(best)} files")
for path, (h, t) in files[:6]:
    print(" " * 30 + f"{path}: {h}/{t} ({100 * h / t:.0f} %)")
' "$name" "$seeds"
done
