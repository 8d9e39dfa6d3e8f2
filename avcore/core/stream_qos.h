// The per-stream quality report: the JSON text of GetStreamQos, built from
// the figures a stream gives through IIStream::GetQos. Thread-safe.
#pragma once

#include <string>

#include "avcore/core/stream.h"

namespace avcore {

class StreamManager;

// One entry of a quality report, in the format of its kind.
enum class QosEntryKind { kVideoSend, kVideoRecv, kAudioSend, kAudioRecv };
std::string QosEntry(QosEntryKind kind, const StreamQosInfo& info);
// A video send entry with "PictureType" (type "HD" or "SD").
std::string TwoEncoderQosEntry(const StreamQosInfo& info, const char* type);

// Asks the stream `id` of `registry` (held through LockStream for the call)
// and writes its report into *text. 0, or -1 when the stream does not exist,
// its block has no report (live, whiteboard, outside every block) or the
// stream gives no figures.
int FormatStreamQos(StreamManager* registry, int id, std::string* text);

// GetStreamQos on `registry` (null: -1); see avcore_qos.h.
int StreamQosInto(StreamManager* registry, int id, char* buffer, int bufferLength);

}  // namespace avcore
