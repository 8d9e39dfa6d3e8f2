// Whether the player can open its display before the GUI library tries to
// (which ends the process with an abort and a hint about reinstalling).
// The renders draw through GLX, so the player needs an X11 display; a
// platform chosen explicitly through QT_QPA_PLATFORM (other than xcb) is
// left to the GUI library once its plug-in is found installed. No state;
// call before the application object.
#pragma once

#include <string>

// Empty when the display can be used; else one line that says which
// display could not be opened and what to do.
std::string display_problem();
