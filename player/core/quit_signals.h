// The signals that ask the player to end (SIGTERM from a logout or a
// service manager, SIGHUP from a closed terminal, SIGINT from Ctrl+C) end
// its event loop the way closing the window does, so that what follows the
// loop runs: a running export is finished and playback stopped. The
// handler only writes a byte to a pipe; the GUI thread reads it.
//
// Install once, on the GUI thread, after the application object exists.
//
// SIGXFSZ, whose default ends the process, is ignored instead
// (ignore_file_size_signal): a write past the file-size limit
// (RLIMIT_FSIZE) then fails with EFBIG, which the export tells as its
// reason and ends without leaving its part file.
#pragma once

class QCoreApplication;

// Call first in main, before any thread starts.
void ignore_file_size_signal();

// False when the pipe cannot be made (the signals then keep their default
// action).
bool quit_on_signals(QCoreApplication& app);
