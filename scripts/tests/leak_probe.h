// The leak probe's places outside Qt (leak_probe.cpp says what it checks).
#pragma once

// Allocates 77 bytes and drops the only pointer to them.
void leak_77_bytes();

// Leak from inside a callback of PulseAudio's main loop thread, through our
// own playback stream, on the null sink "out" of PULSE_SERVER; 0 once the
// callback ran, else 1 with a line on standard error.
int leak_from_pulse_callback();

// Leak from inside an X error handler, called by libX11 while it reads the
// server's replies, on DISPLAY; 0 once the handler ran, else 1 with a line
// on standard error.
int leak_from_x_error_handler();

// Leak from inside the set-up of the renders' GLX surface, on a window of
// DISPLAY; 0 once the set-up ran, else 1 with a line on standard error.
int leak_from_glx_setup();
