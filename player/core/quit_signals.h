// The signals that ask the player to end (SIGTERM from a logout or a
// service manager, SIGHUP from a closed terminal, SIGINT from Ctrl+C) end
// its event loop the way closing the window does, so that what follows the
// loop runs: a running export is finished and playback stopped. The
// handler only writes a byte to a pipe; the GUI thread reads it.
//
// Install once, on the GUI thread, after the application object exists.
#pragma once

class QCoreApplication;

// False when the pipe cannot be made (the signals then keep their default
// action).
bool quit_on_signals(QCoreApplication& app);
