// The shared-document source of VideoSendStream: start and stop of its
// parts, RTP packets to relayed packets and the document decoder, decoded
// pictures to the previews, raw-frame callbacks and live streams.
#include <libyuv/convert.h>

#include <cstdlib>
#include <cstring>

#include "avcore/core/media_clock.h"
#include "avcore/include/avcore_annotation.h"
#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"
#include "avcore/video/video_send_stream.h"
#include "codec/codec_types.h"

namespace avcore {
namespace {

constexpr int kNoMemory = -10000;
constexpr int kInvalid = -10001;
constexpr int kNoDecoder = -9997;
// A cached parameter set is kept only below this length.
constexpr int kParamSetLimit = 100;
// Decoded document pictures converted from NV12 are at most this large.
constexpr int64_t kConversionBytes = 10000000;
// The last four bytes of each picture unit hold the document's width and height, two bytes each,
// low byte first. OnDocFrame reads them and cuts them off before decoding and relaying.
constexpr int kTrailerBytes = 4;
constexpr int kTimestampBytes = 8;

// Expects a 4-byte start code, so the header byte is at index 4, and its low five bits are the
// H.264 unit type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS), 0x65 gives 5 (IDR). The caller must
// make sure of at least five bytes.
int NalOf(const uint8_t* frame) { return frame[4] & 0x1f; }

}  // namespace

// Builds the counters, depacketiser, decoder and renders in that order, and sets running_ only
// once all of them stand. Returns 0 or the failing step's code.
int VideoSendStream::StartDocLocked() {
  // Parts a failed earlier start left behind are ended first.
  ReleaseDocLocked();
  for (int i = 0; i < 2; ++i) EndSlotRender(i);
  int ret = MakeQos();
  if (ret != 0) return ret;
  {
    std::lock_guard<std::mutex> doc(docMutex_);
    // Zeroed memory leaves ready at 0, so OnDocFrame passes no picture on until an IDR arrives
    // with both parameter sets cached.
    auto* ctx = static_cast<RTPUnpackContext*>(std::calloc(1, sizeof(RTPUnpackContext)));
    if (ctx == nullptr || RTPParse::UnpackInit(ctx, 0, &VideoSendStream::DocShareFrameCallback, 0) == nullptr) {
      // Serves both failures, since free accepts the null of a failed calloc.
      std::free(ctx);
      LogError("[VideoSendStream] : startShareDoc malloc RTPParse Failed");
      return kNoMemory;
    }
    ctx->width = uint32_t(capParam_.width);
    ctx->height = uint32_t(capParam_.height);
    ctx->owner = this;
    RTPPacketSet* set = RTPParse::RTPParseInit();
    if (set == nullptr) {
      LogError("[VideoSendStream] : StartShareDoc RTPParseInit Failed");
      RTPParse::UnpackRelease(ctx);
      std::free(ctx);
      return kInvalid;
    }
    set->ctx = ctx;
    unpack_ = ctx;
    packetSet_ = set;
    // Parameter sets of an earlier run must not open the gate for this one's first IDR.
    sps_.clear();
    pps_.clear();
    docParam_ = VideoCodecParam{};
    docParam_.type = env_.hardwareDecoder() != 0 ? kEnc264Hard : kEnc264Soft;
    // Only a starting size: the first picture unit whose trailer says otherwise makes OnDocFrame
    // replace the decoder.
    docParam_.width = 320;
    docParam_.height = 240;
    ret = MakeDocDecoder();
  }
  // A failed start ends its packet set too: packets pushed into a stream
  // that is not running are not relayed.
  if (ret != 0) {
    // Must stay outside the block above: ReleaseDocLocked takes docMutex_ itself, and that mutex
    // is not recursive.
    ReleaseDocLocked();
    return ret == kNoMemory ? kNoDecoder : ret;
  }
  ret = StartRenders();
  if (ret != 0) {
    ReleaseDocLocked();
    return ret;
  }
  lastQosMs_ = env_.clockMs();
  running_ = true;
  LogMessage("[VideoSendStream] : StartStream DocShare Success!");
  return 0;
}

// Makes a decoder from docParam_, which the caller fills in first. A failure at any step destroys
// the new decoder and leaves docDecoder_ untouched, which is null at both call sites.
int VideoSendStream::MakeDocDecoder() {
  IVideoCodec* decoder = env_.encoder.create(&docParam_, 0, this);
  if (decoder == nullptr) {
    LogError("[VideoSendStream] : DocShare CreateVideoDecoder Failed!");
    return kNoMemory;
  }
  int ret = env_.encoder.setCallBack(decoder, &VideoSendStream::DocShareDecodeCallback, nullptr);
  if (ret != 0) {
    LogError("[VideoSendStream] : DocShare VideoDecoderSetCallback Failed!ret=%d", ret);
    env_.encoder.destroy(decoder);
    return ret;
  }
  ret = env_.encoder.init(decoder, &docParam_);
  if (ret != 0) {
    LogError("[VideoSendStream] : DocShare VideoDecoderInit Failed!ret=%d", ret);
    env_.encoder.destroy(decoder);
    return ret;
  }
  docDecoder_ = decoder;
  docWidth_.store(docParam_.width);
  docHeight_.store(docParam_.height);
  // Published last: the decoder's callback drops pictures while this is null, so none gets through
  // before the size is stored.
  docDecoderLive_.store(decoder);
  return 0;
}

// Unlike the size change in OnDocFrame, this destroys the decoder even when its release fails; the
// code is still returned. Without a decoder it returns 0.
int VideoSendStream::ReleaseDocLocked() {
  std::lock_guard<std::mutex> doc(docMutex_);
  RTPParse::ReleaseDocInput(&packetSet_, &unpack_);
  if (docDecoder_ == nullptr) return 0;
  // Cleared before the release so that pictures still coming from the worker are dropped. The
  // release runs under docMutex_, so the picture path must not take that mutex: a release that
  // waits for the worker would then never end.
  docDecoderLive_.store(nullptr);
  const int ret = env_.encoder.release(docDecoder_);
  if (ret != 0) LogError("[VideoSendStream] : DocShare VideoDecoderRelease Failed!ret=%d", ret);
  env_.encoder.destroy(docDecoder_);
  docDecoder_ = nullptr;
  return ret;
}

void VideoSendStream::NotifyLayout(int slot) {
  // Each slot is told once. With no callback set the flag stays clear, so a later call can still
  // notify; once the callback has run, the flag is set whatever it returned.
  if (slotLayers_[slot].layoutNotified) return;
  if (layout_ == nullptr) {
    LogMessage("[VideoSendStream] : layout callback is NULL");
    return;
  }
  LayoutState state{0, 0};
  const int ret = layout_(slot + 1, &state, 1);
  LogMessage("[VideoSendStream][%d]Notify GEO module render ready : %d", slot + 1, ret);
  slotLayers_[slot].layoutNotified = true;
}

// ---------------------------------------------------------- pushing thread

void VideoSendStream::DocPacket(const uint8_t* data, int length) {
  // Held for the whole parse, so the frame callback and OnDocFrame run under it, and neither the
  // packet set nor the decoder can be released in the middle of a unit.
  std::lock_guard<std::mutex> doc(docMutex_);
  if (packetSet_ == nullptr) return;
  RTPParse::RTPParseInput(packetSet_, data, length);
}

void VideoSendStream::DocShareFrameCallback(const uint8_t* frame, uint32_t length, uint64_t, RTPUnpackContext* ctx) {
  // Five bytes is the least that lets NalOf read the header, and the upper bound keeps the cast to
  // int from overflowing.
  if (ctx == nullptr || ctx->owner == nullptr || frame == nullptr || length < 5 || length > uint32_t(INT32_MAX))
    return;
  // docMutex_ is held: the depacketiser runs inside DocPacket.
  static_cast<VideoSendStream*>(ctx->owner)->OnDocFrame(frame, int(length));
}

int VideoSendStream::OnDocFrame(const uint8_t* frame, int length) {
  const int nal = NalOf(frame);
  if (nal == 7 || nal == 8) {
    std::vector<uint8_t>& cache = nal == 7 ? sps_ : pps_;
    // 99 bytes is the longest set kept. A longer one is dropped and the earlier cached set stays
    // in use.
    if (length >= kParamSetLimit) {
      LogError(nal == 7 ? "Got sps, length error" : "Got pps, length error");
      return 0;
    }
    cache.assign(frame, frame + length);
    return 0;
  }
  // The gate opens at the first IDR that finds both sets cached, and nothing in this method closes
  // it again. Units before that are neither decoded nor relayed.
  if (nal == 5 && !sps_.empty() && !pps_.empty()) unpack_->ready = 1;
  if (unpack_->ready == 0) return 0;
  if (length < 5 + kTrailerBytes) return 0;

  const uint8_t* trailer = frame + length - kTrailerBytes;
  // Bytes 80 07 38 04 (hex) give 0x0780 = 1920 by 0x0438 = 1080.
  const int width = trailer[0] | trailer[1] << 8, height = trailer[2] | trailer[3] << 8;
  const int unitLength = length - kTrailerBytes;
  if (width != docParam_.width || height != docParam_.height) {
    LogMessage("[VideoSendStream] : DocShare parse width:%d, height:%d", width, height);
    if (docDecoder_ != nullptr) {
      docDecoderLive_.store(nullptr);
      int ret = env_.encoder.release(docDecoder_);
      if (ret != 0) {
        LogError("[VideoSendStream] : DocShare VideoDecoderRelease Failed!ret=%d", ret);
        // The old decoder goes back into service and docParam_ keeps the old size, so the next
        // unit sees the mismatch and tries the change again.
        docDecoderLive_.store(docDecoder_);
        return ret;
      }
      env_.encoder.destroy(docDecoder_);
      docDecoder_ = nullptr;
      docParam_.width = width;
      docParam_.height = height;
      docParam_.type = env_.hardwareDecoder() != 0 ? kEncKpIntel : kEncKpSoft;
      ret = MakeDocDecoder();
      if (ret != 0) return ret;
    }
  }
  if (docFrame_.empty()) return 0;

  // The decoder's input: SPS and PPS in front of an IDR picture, the unit,
  // then the 8-byte time stamp (not counted in the length pushed).
  const bool idr = nal == 5;
  // With a 20-byte SPS, an 8-byte PPS and a 1000-byte unit the prefix is 28: the buffer needs 1036
  // bytes with the time stamp, and the length pushed is 1028.
  const size_t prefix = idr ? sps_.size() + pps_.size() : 0;
  if (prefix + size_t(unitLength) + kTimestampBytes > docFrame_.size()) {
    LogError("[VideoSendStream] : DocShare frame of %d bytes does not fit the document frame buffer", length);
    return 0;
  }
  const uint64_t timestamp = uint64_t(GetPerfCounterMs());
  if (idr) {
    // The sets were only cached on arrival, so they are relayed here, ahead of each IDR, letting a
    // receiver start at it. The PPS is skipped if the SPS did not go out.
    if (ScreenSendData(sps_.data(), int(sps_.size()), 0) == 0)
      ScreenSendData(pps_.data(), int(pps_.size()), 0);
    // Before the encoder's first parameter sets they are empty, with no
    // storage to copy from.
    if (!sps_.empty()) std::memcpy(docFrame_.data(), sps_.data(), sps_.size());
    if (!pps_.empty()) std::memcpy(docFrame_.data() + sps_.size(), pps_.data(), pps_.size());
  }
  std::memcpy(docFrame_.data() + prefix, frame, size_t(unitLength));
  std::memcpy(docFrame_.data() + prefix + unitLength, &timestamp, kTimestampBytes);
  if (docDecoder_ != nullptr) {
    VCodecBuffer in{docFrame_.data(), int32_t(prefix + size_t(unitLength)), 0, timestamp, uint8_t(idr ? 1 : 0)};
    env_.encoder.push(docDecoder_, &in);
  }
  // Relaying does not depend on the local decoder, and a failed send does not change the result.
  ScreenSendData(frame, unitLength, timestamp);
  return 0;
}

// One relayed unit: first every started render learns the document's layer
// layout (once per size), then the unit goes out as a codec 3 packet.
int VideoSendStream::ScreenSendData(const uint8_t* unit, int length, uint64_t timestamp) {
  const int width = docParam_.width, height = docParam_.height;
  const int told = slots_.Each(RenderSlots::Walk::kStarted, [&](int i, IZRMediaRender* render) {
    SlotLayer& layer = slotLayers_[i];
    // The size is kept per slot and written only after the render accepts the layout, so a refused
    // layout is offered again with the next unit.
    if (layer.layerWidth == width && layer.layerHeight == height) return 0;
    VirtualLayerInfo items[2]{};
    // Two layers, sources 1 and 7, both cover the whole document unscaled; source 7 has the higher
    // order.
    for (int k = 0; k < 2; ++k) {
      items[k].sourceid = int16_t(k == 0 ? 1 : 7);
      items[k].srcW = items[k].dstW = int16_t(width);
      items[k].srcH = items[k].dstH = int16_t(height);
      items[k].fmt = k == 0 ? 0 : 5;
      items[k].order = k + 1;
    }
    if (render->SetVirtualLayerInfo(width, height, items, 2) != 0) {
      LogError("[VirtualLayerSendStream] : ParseFrameLayout VideoRender InputMediaFrame Failed !");
      return -1;
    }
    LogMessage("[VirtualLayerSendStream] : ParseFrameLayout VideoRender[%d] SetInputInfo Success ! line : %d.", i,
               3810);
    layer.layerWidth = width;
    layer.layerHeight = height;
    return 0;
  });
  if (told != 0) return -1;
  const uint32_t type = docParam_.type;
  if (type != kEnc264Soft && type != kEnc264Hard && type != kEncKpSoft && type != kEncKpIntel) {
    LogError("[VideoSendStream] : ScreenSendData invalid m_VDecParam.type : %d", int(type));
    return -1;
  }
  return PackAndSend(&docPacket_, unit, length, timestamp, 3, true, width, height) ? 0 : -1;
}

// ------------------------------------------------------------ decoder worker

void VideoSendStream::DocShareDecodeCallback(void* user, const VCodecBuffer* frame, uint8_t) {
  if (user == nullptr || frame == nullptr || frame->data == nullptr || frame->length <= 0) return;
  auto* self = static_cast<VideoSendStream*>(user);
  VideoCodecParam param{};
  // Read through the atomic because the worker does not hold docMutex_, which guards docDecoder_.
  // The picture's size and format come from the decoder itself, not from docParam_, which the
  // pushing thread may be changing.
  IVideoCodec* decoder = self->docDecoderLive_.load();
  if (decoder == nullptr || self->env_.encoder.getCodecParam(decoder, &param) != 0) return;
  const uint64_t timestamp = frame->timestamp;
  self->OnDocPicture(frame->data, frame->length, param.width, param.height, &timestamp, param.pix_fmt);
}

void VideoSendStream::OnDocPicture(const uint8_t* picture, int length, int width, int height,
                                   const uint64_t* timestamp, uint32_t pixelFormat) {
  if (width <= 0 || height <= 0 || picture == nullptr) return;
  // I420 and NV12 both take 12 bits a pixel: 1920x1080 is 3,110,400 bytes. The limit holds for
  // either format, so 3840x2160 (12,441,600) is refused. The 64-bit product cannot overflow.
  const int64_t pictureBytes = int64_t(width) * height * 3 / 2;
  if (pictureBytes > kConversionBytes || length < pictureBytes) {
    LogError("[VideoSendStream] : document picture of %d bytes is not a %dx%d picture", length, width, height);
    return;
  }
  // Held until every output has had the picture, since i420 may point into converted_, which the
  // next picture would overwrite.
  std::lock_guard<std::mutex> lock(pictureMutex_);
  const uint8_t* i420 = picture;
  if (pixelFormat == codec::kPixNv12) {
    try {
      if (converted_.size() < size_t(pictureBytes)) converted_.resize(size_t(pictureBytes));
    } catch (const std::bad_alloc&) {
      return;
    }
    uint8_t* y = converted_.data();
    // The planes lie back to back: at 1920x1080, U starts at 2,073,600 and V at 2,592,000.
    uint8_t* u = y + int64_t(width) * height;
    uint8_t* v = u + int64_t(width / 2) * (height / 2);
    libyuv::NV12ToI420(picture, width, picture + int64_t(width) * height, width, y, width, u, width / 2, v,
                       width / 2, width, height);
    i420 = converted_.data();
  }
  QosData* qos = qos_.load();
  if (qos != nullptr) qosCalc_.UpdateCapFrames(qos);
  const int id = streamID_.load();
  const int pictureLength = int(pictureBytes);
  auto raw = raw_.Snapshot();
  for (RawMediaFrameCallback cb : *raw) cb(id, i420, width, height, pictureLength, 0);
  // A render that fails keeps the picture from the live streams; the raw-frame callbacks have
  // already had it.
  if (slots_.Each(RenderSlots::Walk::kStarted, [&](int, IZRMediaRender* render) {
        return render->InputMediaFrame(i420, 0, width, height);
      }) != 0)
    return;
  LiveSourceInfo info;
  const std::vector<int> live = LiveTargets(width, height, &info);
  for (int liveID : live) {
    if (timestamp != nullptr) env_.liveDocFrame(liveID, &info, i420, pictureLength, int64_t(*timestamp));
    else env_.liveFrame(liveID, &info, i420, pictureLength);
  }
}

}  // namespace avcore
