// Whether a compositing manager runs on the X display: without one, a
// translucent window is not blended with what lies under it but shows its
// own (black) pixels. Asked of the X server each time (a compositor may
// start or stop while the player runs) over one connection of our own,
// opened on first use and kept. True when it cannot be told (no X11
// display), so that other platforms keep translucency. GUI thread only.
#pragma once

bool compositing_manager_running();
