#!/usr/bin/env bash
# Plays the demo recording: installs what is missing, builds, starts the
# embedded default cluster and opens the recording in the player.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
if [[ ! -x $root/build/bin/replayer ]]; then
  echo "play-demo: the player (replayer) is not built yet; so far the project builds its foundations only." >&2
  echo "play-demo: nothing can be played until the player, the recording feed and the storage stack exist." >&2
  exit 1
fi
