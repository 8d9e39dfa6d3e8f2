/*
 * Turns the figures a stream gives through GetQos into a JSON report and copies that text into a
 * caller's buffer. StreamQosInto checks the buffer, FormatStreamQos holds the stream locked,
 * Report asks for the figures and picks the layout by type code, and the entry builders print
 * through Format before Wrapped adds the outer object. Nothing is kept between calls, and both
 * output buffers are written only on success.
 */
#include "avcore/core/stream_qos.h"

#include <cstdio>
#include <cstring>

#include "avcore/core/stream_manager.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

constexpr size_t kReportBytes = 4096;

// The codec name as a JSON string body: at most 127 bytes, quotes,
// backslashes and control characters escaped.
std::string JsonText(const char (&codec)[128]) {
  // The loop ends at the first NUL or at the end of the array, so an unterminated name cannot read
  // past it.
  std::string out;
  for (size_t i = 0; i < sizeof(codec) && codec[i] != '\0'; ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped as control
    // characters; they pass through unchanged.
    unsigned char c = static_cast<unsigned char>(codec[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// snprintf returns the length the full text needs, not what it stored, so the length is capped at
// 4095 when the text was cut; an encoding error gives an empty string. Entries stay far below
// that: 127 control characters in a codec name escape to 762 bytes.
std::string Format(const char* format, auto... values) {
  char text[kReportBytes];
  int n = std::snprintf(text, sizeof(text), format, values...);
  if (n < 0) return {};
  return std::string(text, static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
}

// The values must follow the order and types of the placeholders. The temporary string from
// JsonText lives until Format has returned, so its c_str() stays valid while it is printed.
std::string VideoSendEntry(const StreamQosInfo& q) {
  return Format(
      "{\"StreamID\": %d, \"CaptureFps\":%d, \"EncodeFps\":%d, \"PictureSize\":\"%dx%d\", "
      "\"Codec\":\"%s\", \"Bitrate\":%d}",
      q.streamID, q.captureFps, q.encodeFps, q.width, q.height, JsonText(q.codec).c_str(), q.bitrate);
}

std::string VideoRecvEntry(const StreamQosInfo& q) {
  return Format(
      "{\"StreamID\": %d, \"DecodeFps\":%d, \"RenderFps\":%d, \"PictureSize\":\"%dx%d\", "
      "\"Codec\":\"%s\", \"Bitrate\":%d}",
      q.streamID, q.decodeFps, q.renderFps, q.width, q.height, JsonText(q.codec).c_str(), q.bitrate);
}

std::string AudioSendEntry(const StreamQosInfo& q) {
  return Format(
      "{\"StreamID\": %d, \"SampleRate\":%d, \"BitsPerSample\":%d, \"Channels\":%d, "
      "\"Codec\":\"%s\", \"Bitrate\":%d,\"EchoTail\":%d}",
      q.streamID, q.sampleRate, q.bitsPerSample, q.channels, JsonText(q.codec).c_str(), q.bitrate, q.echoTail);
}

std::string AudioRecvEntry(const StreamQosInfo& q) {
  return Format(
      "{\"StreamID\": %d, \"SampleRate\":%d, \"BitsPerSample\":%d, \"Channels\":%d, "
      "\"Codec\":\"%s\", \"Bitrate\":%d,\"EmptyPacketsRemove\":%d,\"AudioDiscardTimes\":%d,"
      "\"EmptyPacketsInsert\":%d,\"OneEmptyPacket\":%d,\"TwoEmptyPackets\":%d,\"ThreeEmptyPackets\":%d,"
      "\"FourToTenEmptyPackets\":%d,\"MoreThanTenEmptyPackets\":%d,\"EmptyPacketsRate\":%f}",
      q.streamID, q.sampleRate, q.bitsPerSample, q.channels, JsonText(q.codec).c_str(), q.bitrate,
      q.emptyPacketsRemove, q.audioDiscardTimes, q.emptyPacketsInsert, q.oneEmptyPacket, q.twoEmptyPackets,
      q.threeEmptyPackets, q.fourToTenEmptyPackets, q.moreThanTenEmptyPackets, q.emptyPacketsRate);
}

std::string Wrapped(const std::string& entries) { return "{\"StreamQos\" : [" + entries + "]}"; }

}  // namespace

std::string QosEntry(QosEntryKind kind, const StreamQosInfo& q) {
  switch (kind) {
    case QosEntryKind::kVideoSend: return VideoSendEntry(q);
    case QosEntryKind::kVideoRecv: return VideoRecvEntry(q);
    case QosEntryKind::kAudioSend: return AudioSendEntry(q);
    case QosEntryKind::kAudioRecv: return AudioRecvEntry(q);
  }
  // Reached only with a value that is none of the enumerators.
  return {};
}

// The type text goes into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string TwoEncoderQosEntry(const StreamQosInfo& q, const char* type) {
  return Format(
      "{\"StreamID\": %d, \"PictureType\":\"%s\", \"CaptureFps\":%d, \"EncodeFps\":%d, "
      "\"PictureSize\":\"%dx%d\", \"Codec\":\"%s\", \"Bitrate\":%d}",
      q.streamID, type, q.captureFps, q.encodeFps, q.width, q.height, JsonText(q.codec).c_str(), q.bitrate);
}

namespace {

std::string VideoSend(const StreamQosInfo& q) { return Wrapped(VideoSendEntry(q)); }
std::string VideoRecv(const StreamQosInfo& q) { return Wrapped(VideoRecvEntry(q)); }
std::string AudioSend(const StreamQosInfo& q) { return Wrapped(AudioSendEntry(q)); }
std::string AudioRecv(const StreamQosInfo& q) { return Wrapped(AudioRecvEntry(q)); }

// Fills *text only when it returns 0. The stream must stay locked by the caller throughout,
// because GetQos is called on it directly.
int Report(IIStream* stream, int code, std::string* text) {
  StreamQosInfo first;
  switch (code) {
    case VIDEO_SEND:
      if (stream->GetQos(&first, 0) != 0) return -1;
      *text = VideoSend(first);
      return 0;
    case VIDEO_RECV:
    case VIRTUAL_LAYER_RECV:
      if (stream->GetQos(&first, 0) != 0) return -1;
      *text = VideoRecv(first);
      return 0;
    case AUDIO_SEND:
    case SOUND_BLEND_SEND:
      if (stream->GetQos(&first, 0) != 0) return -1;
      *text = AudioSend(first);
      return 0;
    case AUDIO_RECV:
    case SOUND_BLEND_RECV:
      if (stream->GetQos(&first, 0) != 0) return -1;
      *text = AudioRecv(first);
      return 0;
    case VIDEO_SENDMR:
    case VIRTUAL_LAYER_SEND: {
      StreamQosInfo second;
      // Both encoders are asked before deciding, so one without figures does not hide the other.
      // Two answers give two entries marked HD and SD; a single answer gives one plain send entry
      // without PictureType.
      bool hd = stream->GetQos(&first, 0) == 0;
      bool sd = stream->GetQos(&second, 1) == 0;
      if (hd && sd)
        *text = Wrapped(TwoEncoderQosEntry(first, "HD") + "," + TwoEncoderQosEntry(second, "SD"));
      else if (hd || sd)
        *text = VideoSend(hd ? first : second);
      else
        return -1;
      return 0;
    }
    default:
      return -1;
  }
}

}  // namespace

int FormatStreamQos(StreamManager* registry, int id, std::string* text) {
  int code = StreamCodeOfId(id);
  // Refused before any lock is taken, so there is nothing to release here. Identifier 701 has code
  // 0 and 1000 has code 8, neither with a list.
  if (registry == nullptr || !CodeHasList(code) || code == LIVE || code == WHITE_BOARD) return -1;
  int locked_code = 0;
  IIStream* stream = registry->LockStream(id, &locked_code);
  int ret = stream ? Report(stream, code, text) : -1;
  // Needed for a null stream too, since LockStream keeps the list lock in both cases for an
  // identifier inside a block. The report is already a separate string by now.
  registry->UnlockStream(id);
  return ret;
}

int StreamQosInto(StreamManager* registry, int id, char* buffer, int bufferLength) {
  if (buffer == nullptr || bufferLength < 1) {
    LogError("GetStreamQos invalid qos param");
    return -1;
  }
  std::string text;
  if (FormatStreamQos(registry, id, &text) != 0) {
    LogError("GetStreamQos this stream[%d] has no qos, or get qos failed, or invalid streamid", id);
    return -1;
  }
  // The extra byte is the terminating NUL: a report of 100 characters needs a bufferLength of at
  // least 101. The cast is sound because lengths below 1 were refused above.
  if (text.size() + 1 > static_cast<size_t>(bufferLength)) {
    LogError("[%d] qos len %d exceeds input buffer len : %d", id, static_cast<int>(text.size()), bufferLength);
    return -1;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  // Passed as an argument rather than as the format, because a codec name may contain a percent
  // sign.
  LogMessage("%s", text.c_str());
  return 0;
}

}  // namespace avcore
