// Test and benchmark support: plain libavcodec decoding of pushed frames,
// single-threaded, pictures packed as I420 the way the codecs deliver them.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <vector>

#include "annexb_stream.h"

namespace codec_test {

class ReferenceDecoder {
 public:
  explicit ReferenceDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->thread_type = FF_THREAD_SLICE;
    avcodec_open2(context_, codec, nullptr);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~ReferenceDecoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&context_);
  }

  // Decodes one frame; each picture goes to `on_picture(const AVFrame&)`,
  // with the `pts` of the frame it came from.
  template <typename OnPicture>
  void decode(const std::vector<uint8_t>& bytes, OnPicture&& on_picture, int64_t pts = AV_NOPTS_VALUE) {
    padded_.assign(bytes.begin(), bytes.end());
    padded_.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(bytes.size());
    packet_->pts = pts;
    avcodec_send_packet(context_, packet_);
    while (avcodec_receive_frame(context_, frame_) == 0) {
      on_picture(*frame_);
      av_frame_unref(frame_);
    }
  }

  static std::vector<uint8_t> packed(const AVFrame& frame) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(frame.width) * frame.height * 3 / 2);
    for (int plane = 0; plane < 3; ++plane) {
      int w = plane ? frame.width / 2 : frame.width, h = plane ? frame.height / 2 : frame.height;
      for (int row = 0; row < h; ++row) {
        const uint8_t* line = frame.data[plane] + static_cast<ptrdiff_t>(row) * frame.linesize[plane];
        out.insert(out.end(), line, line + w);
      }
    }
    return out;
  }

  // Every picture of a cut stream, packed.
  static std::vector<std::vector<uint8_t>> decode_all(const std::vector<PushUnit>& units,
                                                      AVCodecID id) {
    ReferenceDecoder decoder(id);
    std::vector<std::vector<uint8_t>> pictures;
    for (const PushUnit& unit : units)
      decoder.decode(unit.bytes, [&](const AVFrame& frame) { pictures.push_back(packed(frame)); });
    return pictures;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<uint8_t> padded_;
};

}  // namespace codec_test
