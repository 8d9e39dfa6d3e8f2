#!/usr/bin/env bash
# Plays the demo recording: installs what is missing, builds, starts the
# embedded default cluster with the demo recording in it and opens the
# recording in the player. Everything it started ends when the player
# closes (or when this script is interrupted).
# Without a display (no DISPLAY), the player runs on a virtual one (Xvfb),
# and this script says so; its screen can then be looked at with any VNC or
# screenshot tool pointed at the printed display. Without a sound server,
# the sound goes to a null sink of a PulseAudio server started here.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" normal
bin=$root/build/bin
if [[ ! -x $bin/replayer ]]; then
  echo "play-demo: the build did not produce the player (build/bin/replayer)." >&2
  exit 1
fi

state=$root/build/demo
mkdir -p "$state"
started_xvfb=0
started_pulse=0
cleanup() {
  "$root/scripts/demo-cluster.sh" stop "$state" || true
  if ((started_xvfb)); then "$root/scripts/test-services.sh" stop xvfb "$state" || true; fi
  if ((started_pulse)); then "$root/scripts/test-services.sh" stop pulse "$state" || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "play-demo: starting the embedded cluster and writing the demo recording..."
"$root/scripts/demo-cluster.sh" start "$state"
# shellcheck source=/dev/null
source "$state/demo.env"

if [[ -z ${DISPLAY:-} ]]; then
  "$root/scripts/test-services.sh" start xvfb "$state"
  started_xvfb=1
  # shellcheck source=/dev/null
  source "$state/xvfb.env"
  echo "play-demo: there is no display (DISPLAY is not set): the player runs on the virtual display $DISPLAY (Xvfb)."
fi

# The player's sound goes to the user's sound server; without one it goes
# to a PulseAudio server of our own with a null sink (nothing is heard).
if ! pactl info >/dev/null 2>&1; then
  "$root/scripts/test-services.sh" start pulse "$state"
  started_pulse=1
  # shellcheck source=/dev/null
  source "$state/pulse.env"
  echo "play-demo: there is no sound server: the player's sound goes to a null sink (PulseAudio, silent)."
fi

echo "play-demo: playing $DEMO_URL; close the player's window to end."
# The player's second-start hand-over and its data stay in this demo's
# directories (REPLAYER_DATA_DIR, REPLAYER_RUNTIME_DIR from demo.env); the
# meeting service it asks for the title is the meta server, which has none.
status=0
"$bin/replayer" "$DEMO_URL" demo "$(cat /proc/sys/kernel/random/uuid)" "$DEMO_META" || status=$?
echo "play-demo: the player ended (status $status); stopping the cluster."
exit "$status"
