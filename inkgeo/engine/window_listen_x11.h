// The host's forwarding of core X events of the annotated window: a button
// 1 press, release or a pointer motion becomes the listener's button down,
// up or move, an Expose the repaint request. Other events are ignored.
// Includes Xlib: keep it out of files that include Qt.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

// Hands `event` to WindowsActionListen::OnWinMouseProc when it is one of the
// above. 0.
int64_t GeoForwardXEvent(const XEvent& event);
