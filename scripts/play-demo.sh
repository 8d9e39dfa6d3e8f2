#!/usr/bin/env bash
# Plays the demo recording: installs what is missing, builds, starts the
# embedded default cluster and opens the recording in the player.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
if [[ ! -x $root/build/bin/replayer ]]; then
  echo "play-demo: the player (replayer) is not built yet, so there is nothing to play." >&2
  echo "play-demo: built so far: the media framework with its codecs and renders, the storage stack below the" >&2
  echo "play-demo: namespace provider, the recording feed's reading and frame assembly, the annotation engine" >&2
  echo "play-demo: and renders, and the message model; still missing: the player, the feed's playback threads," >&2
  echo "play-demo: the provider's upper half, the update service and the recording composition." >&2
  exit 1
fi
