#!/usr/bin/env bash
# Configures and builds one configuration.
#   scripts/build.sh [normal|asan|tsan]     (default normal)
# Build folders: build/ (normal), build-asan/, build-tsan/. REPLAYER_WERROR=1
# turns warnings into errors (CI sets it); REPLAYER_JOBS caps the compile jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-normal}
case $config in
  normal) dir=$root/build; sanitize=""; benchmarks=ON ;;
  asan)   dir=$root/build-asan; sanitize=address; benchmarks=OFF ;;
  tsan)   dir=$root/build-tsan; sanitize=thread; benchmarks=OFF ;;
  *) echo "build.sh: unknown configuration '$config' (normal, asan, tsan)" >&2; exit 2 ;;
esac

source "$root/scripts/configure.sh"
configure_build "$dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DREPLAYER_SANITIZE=$sanitize \
  -DREPLAYER_BENCHMARKS=$benchmarks \
  -DREPLAYER_WERROR=${REPLAYER_WERROR:-0}
jobs=${REPLAYER_JOBS:-$(nproc)}
cmake --build "$dir" --parallel "$jobs"
