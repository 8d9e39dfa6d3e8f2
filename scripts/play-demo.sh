#!/usr/bin/env bash
# Plays the demo recording: installs what is missing, builds, starts the
# embedded default cluster and opens the recording in the player.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
if [[ ! -x $root/build/bin/replayer ]]; then
  echo "play-demo: the player (replayer) is not built yet, so there is nothing to play." >&2
  echo "play-demo: built so far: the media framework with its codecs and renders, the storage stack with the" >&2
  echo "play-demo: namespace provider and the recording writer's cluster import, the recording feed's reading and frame assembly, the" >&2
  echo "play-demo: annotation engine and renders, and the message model; still missing: the player, the feed's" >&2
  echo "play-demo: playback threads, the update service and the recording composition." >&2
  exit 1
fi
