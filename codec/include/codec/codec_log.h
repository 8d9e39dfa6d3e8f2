// The host's log writers as the codec layer receives them. The host (the
// media framework, or a test) hands four printf-style writers to the hub,
// which hands them to every plug-in. Codec code formats its own text and
// always calls a writer as writer("%s", text), so text from a stream or a
// peer is never read as a format. Writers may be called from any thread.
#pragma once

extern "C" {

// A printf-style writer; its result is ignored.
typedef int (*CodecLogFun)(const char* format, ...);

}
