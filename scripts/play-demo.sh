#!/usr/bin/env bash
# Plays the demo recording: installs what is missing, builds, starts the
# embedded default cluster and opens the recording in the player.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
if [[ ! -x $root/build/bin/replayer ]]; then
  echo "play-demo: the build did not produce the player (build/bin/replayer)." >&2
  exit 1
fi
echo "play-demo: the player is built (build/bin/replayer), but playing the demo recording end to end is not" >&2
echo "play-demo: wired yet: no script starts the embedded cluster (ZooKeeper, storage services, meta server) and" >&2
echo "play-demo: writes the demo recording. Started by hand, the player shows its window, but without a cluster" >&2
echo "play-demo: there is nothing to play:" >&2
echo "play-demo:   build/bin/replayer <url> <password> <uuid> <meeting-service address>" >&2
exit 1
