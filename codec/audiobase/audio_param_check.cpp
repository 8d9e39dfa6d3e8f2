/*
 * Checks an audio parameter record against the common limits and stops at the first failure. The
 * values are logged before they are judged, so a refused record still shows up in the log with its
 * type as a readable name.
 */
#include "audio_param_check.h"

#include "codec/codec_types.h"

namespace audiocodec {

const char* audio_type_name(uint32_t type) {
  switch (type) {
    case codec::kTypeAac: return "aac";
    case codec::kTypeSpeex: return "speex";
    case codec::kTypeAlaw: return "g711 alaw";
    case codec::fourcc("haac"): return "heaac";
    case codec::kTypeOpus: return "opus";
    case codec::kTypeUlaw: return "g711 ulaw";
    case codec::kTypeCng: return "cng";
    default: return "(null)";
  }
}

int32_t check_audio_param(const AudioCodecParam* param, bool encoder, const char* source,
                          const char* function, const codec::CodecLogger& log) {
  // Must come first, since the log call below reads the record.
  if (param == nullptr) {
    log.error("%s :%s invalid param, line: %d", source, function, __LINE__);
    return -1;
  }
  log.message("%s :%s %s Param: CodecType:%s, SampleRate:%d, bitsPerSample:%d, Bitrate:%d, "
              "Channels:%d ",
              source, function, encoder ? "AudioEncode" : "AudioDecode",
              audio_type_name(param->type), param->sampleRate, param->bitsPerSample,
              param->bitRate, param->channels);
  if (param->channels != 1 && param->channels != 2) {
    log.error("%s :%s invalid channels, line: %d", source, function, __LINE__);
    return -1;
  }
  if (param->bitsPerSample != 16) {
    log.error("%s :%s invalid bitsPerSample, line: %d", source, function, __LINE__);
    return -1;
  }
  switch (param->sampleRate) {
    case 8000: case 16000: case 32000: case 48000: break;
    default:
      log.error("%s :%s invalid sampleRate, line: %d", source, function, __LINE__);
      return -1;
  }
  // Only encoders are held to this: a bit rate of -1 is refused for an encoder and passes for a
  // decoder.
  if (encoder && param->bitRate < 0) {
    log.error("%s :%s invalid bitRate, line: %d", source, function, __LINE__);
    return -1;
  }
  // An unknown type gets this far too; it only shows as "(null)" in the log.
  return 0;
}

}  // namespace audiocodec
