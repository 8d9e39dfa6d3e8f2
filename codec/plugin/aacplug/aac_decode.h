// AACDecode: the AAC decoder engine of AacPlug (see audio_engine.h). FAAD2
// decodes the pushed frames (ADTS on the first frame; a push may carry
// several frames) into interleaved 16-bit PCM at the stream's own rate; a
// two-channel stream on a decoder configured for one channel is folded down
// with libswresample. One callback per push that yields PCM, with the
// push's timestamp; FAAD2's first frame yields no samples.
//
// A first frame that FAAD2 cannot start on is dropped with a log and the
// next frame tries again on a fresh FAAD2 handle; a frame FAAD2 reports an error for ends that
// push's decoding (earlier output of the push is still delivered).
#pragma once

#include <memory>

#include "audio_engine.h"
#include "codec/codec_logger.h"

namespace aacplug {

std::unique_ptr<audiocodec::AudioEngine> make_aac_decoder(const codec::CodecLogger& log);

}  // namespace aacplug
