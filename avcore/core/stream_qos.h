// The per-stream quality report: the JSON text of GetStreamQos, built from
// the figures a stream gives through IIStream::GetQos. Thread-safe.
#pragma once

#include <string>

class StreamManager;

// Asks the stream `id` of `registry` (held through LockStream for the call)
// and writes its report into *text. 0, or -1 when the stream does not exist,
// its block has no report (live, whiteboard, outside every block) or the
// stream gives no figures.
int FormatStreamQos(StreamManager* registry, int id, std::string* text);

// GetStreamQos on `registry` (null: -1); see avcore_qos.h.
int StreamQosInto(StreamManager* registry, int id, char* buffer, int bufferLength);
