#!/usr/bin/env bash
# Runs a command with the environment of every test service that runs.
#   scripts/with-services.sh <state-dir> <command...>
# Sources each <state-dir>/*.env written by scripts/test-services.sh start.
set -euo pipefail
(( $# >= 2 )) || { echo "usage: $0 <state-dir> <command...>" >&2; exit 2; }
state=$1; shift
for env_file in "$state"/*.env; do
  # shellcheck source=/dev/null
  if [[ -f $env_file ]]; then source "$env_file"; fi
done
exec "$@"
