// The few exports of the codec hub (libCodecHub.so) that the framework's
// start and end call. Private to AvCore.
#pragma once

extern "C" {

// A log writer handed to the hub. The hub and its plug-ins call it with one
// finished text and no further arguments.
using CodecHubLogFun = void (*)(const char* text, ...);

// Stores the four writers (message, error, warning, debug) for the hub and
// every plug-in it loads.
void SetLogFun(CodecHubLogFun message, CodecHubLogFun error, CodecHubLogFun warning,
               CodecHubLogFun debug);

// Builds the hub's codec lists and managers once; the result is not read.
int EnterCodec();

// Releases the codec lists and managers.
void LeaveCodec();

}  // extern "C"
