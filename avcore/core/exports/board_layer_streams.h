// Creation, start, stop and deletion of whiteboard (1401-1500) and
// virtual-layer (1201-1400) streams, as CreateStream, DeleteStream,
// StartStream and StopStream reach them. The stream classes come through the
// registry's factory seam; these functions apply the creation record
// through the classes' setters and register the result. Thread-safe.
#pragma once

#include "avcore/include/stream_params.h"

namespace avcore {

// Type 8 or 9 and the display window (or null): the identifier, or -1 (each
// logged) for another type, no stream object, a failing window, no registry
// or a failed registration. Nothing stays registered on failure.
int CreateWhiteBoardStream(int type, const ZRWindowHandle* window);

// Type 10 with a VirtualLayerSendParam (or null) or 11 with the vrParam
// member of StreamParam (window, aspx, aspy; or null). The parts present are
// applied in order (type 10: source, capture, HD then SD encoder, window,
// both frame-send callbacks; type 11: window, synchronisation text); the
// first failing setter's code is returned and the stream deleted. Otherwise
// the identifier (AddStream's failure code when the block is full); -10000
// without a stream object; -1 for another type or no registry.
int CreateVirtualLayerStream(int type, const char* synID, const void* record);

// Identifiers 1401-1500. Delete: 0, or -1 (logged) for another identifier,
// no registry or no such stream; the stream is stopped (its result is not
// used) and deleted. Start/Stop: the stream's result, or -1 (logged) for
// another identifier, no registry or no such stream.
int DeleteWhiteBoardStream(int streamID);
int StartWhiteBoardStream(int streamID);
int StopWhiteBoardStream(int streamID);

}  // namespace avcore
