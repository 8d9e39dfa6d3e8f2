// Creation, start, stop and deletion of whiteboard (1401-1500) and
// virtual-layer (1201-1400) streams, as CreateStream, DeleteStream,
// StartStream and StopStream reach them. The classes come through the
// registry's factory seam: a factory gets the creation record (the window
// for a whiteboard, the type's record for virtual-layer streams) and
// configures what only it understands. Thread-safe.
#pragma once

#include "avcore/include/stream_params.h"

namespace avcore {

// Type 8 or 9 and the display window (or null): the identifier, or -1 for
// another type, no stream object, a failing window or a failed registration.
int CreateWhiteBoardStream(int type, const ZRWindowHandle* window);
// Type 10 (record: the virtual-layer send record) or 11 (record: the vrParam
// member of StreamParam: window, aspx, aspy); the record may be null. The
// identifier, -10000 without a stream object, a setter's code, or the
// registration's failure.
int CreateVirtualLayerStream(int type, const char* synID, const void* record);

// Identifiers 1401-1500: 0, -9975 without a registry, -9991 when absent, or
// the stream's code (a whiteboard whose stop fails is deleted all the same).
int DeleteWhiteBoardStream(int streamID);
int StartWhiteBoardStream(int streamID);
int StopWhiteBoardStream(int streamID);

}  // namespace avcore
