/*
 * Turns raw I420 or NV12 pictures into H.264 or HEVC units on the Intel media runtime. SoftEncode
 * drives an IntelEngine: open sets up session, surfaces and bitstream, then encode copies a
 * picture into an unlocked surface, submits it, waits on its sync point and hands out the
 * resulting units. The picture number travels as the surface timestamp and comes back with the
 * coded data. One bitstream buffer and one sync point are shared by these steps, so encode must
 * not overlap with open or close. IntelEncode forwards the error callback to the engine and
 * adjusts the reported codec type.
 */
#include "intel_encode.h"

#include <libyuv/convert_from.h>
#include <mfx/mfxplugin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/codec_types.h"
#include "encode_rules.h"
#include "forced_idr.h"
#include "hardware_session.h"

namespace qsvcodec {

// Positional initialisers: the order must follow the fields of Names, and the nested braces fill
// its last member. These strings are log text, so their spelling affects nothing but the log.
const x264plug::SoftEncode::Names IntelEncode::kNames{
    "IntelEncode.cpp",
    "%s : IntelEncode construction success",
    "%s : IntelEncode deconstruction success",
    "IntelEncode::Init",
    "IntelEncode::Release",
    "IntelEncode::check_video_enc_param",
    "IntelEncode::SetCodecParam",
    "IntelEncode::GetCodecParam",
    "IntelEncode::SetDisplayWindow",
    "IntelEncode::GetDisplayWindow",
    "IntelEncode::PushVideoFrame",
    "IntelEncode::Start",
    "Encoder discard frame",
    {"IntelEncode.cpp", "IntelEncode", "IntelEncode::Start", "IntelEncode::encode_encode",
     "encode", nullptr}};

namespace {

constexpr const char* kSource = "IntelEncode.cpp";

const HardwareSession::Names kSessionNames{
    kSource,
    "IntelEncode::Init",
    "%s, %s MFXVideoSession init failed, cannot get hard encode version, line: %d",
    "%s, %s IntelEcnode version major:%d, minor:%d",
    "%s : %s may not support hevc hard encode, line: %d",
    "%s : %s do not support hevc hard encode, line: %d"};

}  // namespace

// Its entry points share plain members without a lock, which works because the skeleton keeps the
// lifecycle thread and the worker apart. What another thread may touch meanwhile is the atomics
// and idr_.
class IntelEngine final : public x264plug::EncodeEngine {
 public:
  // Where a runtime that refuses the encoder is reported: the host's error
  // callback (event -2). Any thread; read by Init's thread or the worker.
  void set_error_sink(void* user, VideoErrorCallback callback) {
    // The user pointer is stored before the callback, while open_runtime loads the callback first,
    // so a callback seen there comes with its user pointer already in place.
    error_user_.store(user);
    error_callback_.store(callback);
  }

  IntelEngine(EncoderGeneration generation, const MfxApi& api, const codec::CodecLogger& log)
      : generation_(generation), api_(api), log_(log), session_(api, log, kSessionNames) {}
  ~IntelEngine() override { close(); }

  // The earlier generation takes whatever code it is given because open_runtime then sets
  // rate_control_ to 0 and does not consult the requested one.
  bool accepts_rate_control(uint32_t code) const override {
    return earlier() || code == codec::kRateCbr || code == codec::kRateCrf;
  }

  int open(VideoCodecParam& param) override {
    // copy_picture treats whatever is not I420 as NV12, so other formats have to be turned away
    // here.
    if (param.pix_fmt != codec::kPixI420 && param.pix_fmt != codec::kPixNv12) {
      log_.error("%s : %s no conversion for pixel format:0x%x, line: %d", kSource,
                 "IntelEncode::Init", param.pix_fmt, __LINE__);
      return -1;
    }
    // param_ must be set before open_runtime, which reads type and rate control from it and may
    // change the latter. Keeping the copy also lets reinit open the runtime again without the
    // caller's parameter.
    param_ = param;
    int result = open_runtime();
    param.rateControl = param_.rateControl;  // 'CRF ' may have become 'CBR '
    return result;
  }

  void encode(x264plug::VideoFrame& entry, int64_t picture, const Deliver& deliver) override {
    // Set when a reinit failed: there is no open encoder to submit to, so pictures are dropped
    // until close clears the flag.
    if (broken_) return;
    // A surface stays locked while the runtime still uses its pixels, for instance as a reference.
    // One short wait gives it a chance to unlock one; after that the picture is dropped rather
    // than stalling the worker.
    mfxFrameSurface1* surface = free_surface();
    if (surface == nullptr) {
      std::this_thread::sleep_for(kSurfaceWait);
      surface = free_surface();
    }
    if (surface == nullptr) {
      log_.error("%s : %s no available surface, line:%d", kSource, "IntelEncode::encode_encode",
                 __LINE__);
      return;
    }
    copy_picture(entry, *surface);
    // The runtime copies this value to the coded frame's bitstream timestamp, so sync_and_deliver
    // can name the right picture even when output comes later than input.
    surface->Data.TimeStamp = mfxU64(picture);
    int busy = 0;
    for (;;) {
      // A zero FrameType leaves the choice to the runtime's GOP pattern. The struct is a member,
      // not a local, so the pointer passed below stays valid after this call returns.
      control_ = mfxEncodeCtrl{};
      control_.FrameType = idr_.force_next(param_.fps)
                              ? mfxU16(MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR)
                              : mfxU16(0);
      mfxStatus status =
          api_.EncodeFrameAsync(session_.get(), &control_, surface, &bitstream_, &sync_);
      // Positive statuses are warnings and negative ones errors. A warning that still came with a
      // sync point has produced output and counts as success.
      if (status > MFX_ERR_NONE && sync_ != nullptr) break;
      if (status > MFX_ERR_NONE) {
        // Busy, or another warning without output: both retried a bounded
        // number of times.
        if (busy >= IntelEncode::kMaxBusy) {
          log_.error("%s : %s intel gpu is busy..., line:%d", kSource,
                     "IntelEncode::encode_encode", __LINE__);
          break;
        }
        ++busy;
        std::this_thread::sleep_for(kBusyWait);
        continue;
      }
      if (status == MFX_ERR_NOT_ENOUGH_BUFFER) {
        log_.warning("%s, %s encode buffer is not enough", kSource, "IntelEncode::encode_encode");
        // BufferSizeInKB x 2048 is twice that size in bytes: 500 gives 1,024,000 where 500 KB is
        // 512,000. Once grown, the buffer is no longer smaller than this, so a second refusal
        // leaves the loop instead of growing forever.
        size_t want = size_t(setup_.video.mfx.BufferSizeInKB) * 2048;
        if (want > bitstream_data_.size() && grow_bitstream(want)) continue;
      }
      break;
    }
    if (busy >= IntelEncode::kMaxBusy && !earlier()) {
      log_.message("Encoder is busy now, reinit it");
      sync_ = nullptr;
      if (!reinit()) {
        log_.error("encoder reinit failed");
        broken_ = true;
      }
      return;
    }
    if (sync_ != nullptr) sync_and_deliver(deliver);
  }

  // Undoes open and also forgets the failure flag and pending IDR state, so the next open starts
  // fresh. The destructor runs it as well, while the members it uses still exist.
  int close() override {
    close_runtime();
    output_.clear();
    output_.shrink_to_fit();
    broken_ = false;
    idr_.reset();
    return 0;
  }

  void request_idr(int32_t flag) override {
    if (earlier()) return;  // no IDR forcing in this generation
    // Read on the host thread while the worker may be reopening the runtime, hence the atomic copy
    // instead of setup_.infinite_gop.
    if (!infinite_gop_.load()) {
      log_.warning("IntelEncode::SetEncodeTypeIDR not use igop, do nothing");
      return;
    }
    idr_.request(flag);
    log_.message("set to encode idr flag %d", flag);
  }

 private:
  bool h264() const { return codes_h264(generation_, param_.type); }
  bool earlier() const { return generation_ == EncoderGeneration::earlier; }

  // Used by both open and reinit. The steps build on one another: session, HEVC plug-in,
  // parameters, surfaces, encoder, buffers. A failure returns at once without undoing the earlier
  // steps; that is the job of close_runtime.
  int open_runtime() {
    mfxVersion runtime{};
    if (int result = session_.open(runtime); result != 0) return result;
    rate_control_ = earlier() ? 0 : effective_rate_control(param_.rateControl, runtime);
    if (!earlier() && rate_control_ != param_.rateControl) {
      log_.error("CRF mode need media sdk version 1.11, but current version is %d.%d",
                 runtime.Major, runtime.Minor);
      param_.rateControl = rate_control_;
    }
    if (!h264() && earlier()) log_.message("*********************intel add hevc plugin");
    // The HEVC codec lives in a plug-in, which must be loaded into the session before the encoder
    // is queried or initialised.
    if (!h264() && !session_.load_hevc(MFX_PLUGINID_HEVCE_HW, MFX_PLUGINID_HEVCE_SW)) return -13;
    make_encode_setup(generation_, param_, rate_control_, setup_);
    infinite_gop_.store(setup_.infinite_gop);
    if (setup_.infinite_gop) log_.message("IntelEncode::init_intel_enc_param use igop");
    mfxFrameAllocRequest request{};
    mfxStatus status = api_.EncodeQueryIOSurf(session_.get(), &setup_.video, &request);
    if (status < MFX_ERR_NONE) {
      log_.error("%s, %s QueryIOSurf failed, sts=%d, line: %d", kSource, "IntelEncode::Init",
                 status, __LINE__);
      return -2;
    }
    // The runtime's suggestion covers the frames it holds at once; the floor keeps spare surfaces
    // when it suggests fewer.
    mfxU16 count = std::max<mfxU16>(request.NumFrameSuggested, kMinSurfaces);
    log_.message("[%p] : Encoder suggested surface num : %d", static_cast<void*>(this), count);
    if (!allocate_surfaces(count)) {
      log_.error("%s, %s init encode surfaces failed, line: %d", kSource, "IntelEncode::Init",
                 __LINE__);
      return -2;
    }
    status = api_.EncodeInit(session_.get(), &setup_.video);
    // Warnings are positive and let the encoder through; only a negative status is a refusal.
    if (status < MFX_ERR_NONE) {
      log_.error("%s, %s Init Encode Failed, sts =%d,line: %d", kSource, "IntelEncode::Init",
                 status, __LINE__);
      // Runs on the thread that opens the runtime, which is the worker during a reinit. The text
      // is a string literal, so the pointer passed as an integer stays valid after the callback
      // returns.
      if (VideoErrorCallback callback = error_callback_.load())
        callback(error_user_.load(), -2, reinterpret_cast<intptr_t>("Intel driver need update"));
      return -3;
    }
    // Set before the buffers are allocated, so that if allocation fails close_runtime still closes
    // the encoder.
    encoder_open_ = true;
    size_t capacity = output_capacity(setup_.video);
    try {
      bitstream_data_.assign(capacity, 0);
      // Four bytes more than the bitstream, leaving room for the start code that send_unit puts
      // before a unit.
      output_.assign(capacity + 4, 0);
    } catch (const std::bad_alloc&) {
      log_.error("%s, %s InitMfxBitstream Failed, line: %d", kSource, "IntelEncode::Init",
                 __LINE__);
      return -3;
    }
    bitstream_ = mfxBitstream{};
    bitstream_.Data = bitstream_data_.data();
    bitstream_.MaxLength = mfxU32(capacity);
    return 0;
  }

  // The encoder is closed first, then the session, and only then is the memory freed, since the
  // runtime holds pointers into the surfaces and the bitstream until it is closed.
  void close_runtime() {
    if (encoder_open_) api_.EncodeClose(session_.get());
    encoder_open_ = false;
    session_.close();
    surfaces_.clear();
    surface_memory_.clear();
    bitstream_data_.clear();
    bitstream_data_.shrink_to_fit();
    bitstream_ = mfxBitstream{};
    sync_ = nullptr;
  }

  // The runtime opened afresh after the device stayed busy; the output
  // buffer, the gate and the IDR state are kept.
  bool reinit() {
    log_.message("ntelEncode::reInit start");
    close_runtime();
    if (open_runtime() != 0) {
      close_runtime();
      log_.message("ntelEncode::reInit failed");
      return false;
    }
    log_.message("ntelEncode::reInit success");
    return true;
  }

  bool allocate_surfaces(mfxU16 count) {
    const mfxFrameInfo& info = setup_.video.mfx.FrameInfo;
    // NV12 takes one luma byte per pixel plus half as much interleaved chroma: 1920 x 1088 needs
    // 3,133,440 bytes, with UV starting at 2,088,960. The size_t cast keeps the product out of int
    // arithmetic.
    size_t bytes = size_t(info.Width) * info.Height * 3 / 2;
    try {
      surfaces_.assign(count, mfxFrameSurface1{});
      surface_memory_.assign(count, std::vector<uint8_t>(bytes, 0));
    } catch (const std::bad_alloc&) {
      surfaces_.clear();
      surface_memory_.clear();
      return false;
    }
    for (size_t i = 0; i < surfaces_.size(); ++i) {
      mfxFrameSurface1& surface = surfaces_[i];
      surface.Info = info;
      // The surface borrows this memory, so surface_memory_ must live as long as surfaces_ and its
      // buffers must not be resized meanwhile.
      surface.Data.Y = surface_memory_[i].data();
      surface.Data.UV = surface.Data.Y + size_t(info.Width) * info.Height;
      surface.Data.Pitch = info.Width;
    }
    log_.message("[%p] : Encoder actual surface num : %d", static_cast<void*>(this), int(count));
    return true;
  }

  mfxFrameSurface1* free_surface() {
    for (auto& surface : surfaces_)
      if (surface.Data.Locked == 0) return &surface;
    return nullptr;
  }

  // The skeleton checked the picture's length (width x height x 3/2) and
  // the surfaces are at least the aligned size with pitch = aligned width.
  void copy_picture(const x264plug::VideoFrame& entry, mfxFrameSurface1& surface) {
    const int width = param_.width, height = param_.height;
    const uint8_t* y = entry.data.data();
    const uint8_t* chroma = y + size_t(width) * height;
    mfxFrameData& data = surface.Data;
    if (param_.pix_fmt == codec::kPixI420) {
      // I420 stores the U plane, then V, each a quarter of the luma size. At 1280 x 720, U starts
      // at 921,600 and V at 1,152,000.
      const uint8_t* v = chroma + size_t(width / 2) * (height / 2);
      libyuv::I420ToNV12(y, width, chroma, width / 2, v, width / 2, data.Y, data.Pitch, data.UV,
                         data.Pitch, width, height);
      return;
    }
    // Copied row by row because the source is packed while the surface's pitch may be wider than
    // the picture. The interleaved chroma has full-width rows but half as many.
    for (int row = 0; row < height; ++row)
      std::memcpy(data.Y + size_t(row) * data.Pitch, y + size_t(row) * width, size_t(width));
    for (int row = 0; row < height / 2; ++row)
      std::memcpy(data.UV + size_t(row) * data.Pitch, chroma + size_t(row) * width,
                  size_t(width));
  }

  bool grow_bitstream(size_t bytes) {
    try {
      std::vector<uint8_t> grown(bytes, 0);
      // Bytes already in the bitstream are carried over, as output from a failed sync may still be
      // waiting there. The bound keeps the copy inside the old buffer.
      size_t used = std::min<size_t>(size_t(bitstream_.DataOffset) + bitstream_.DataLength,
                                     bitstream_data_.size());
      std::memcpy(grown.data(), bitstream_data_.data(), used);
      bitstream_data_.swap(grown);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // The swap moved the storage, so the runtime's pointer and limit must be renewed before the
    // next submission.
    bitstream_.Data = bitstream_data_.data();
    bitstream_.MaxLength = mfxU32(bytes);
    return true;
  }

  void sync_and_deliver(const Deliver& deliver) {
    // A failed sync keeps the data: it goes out with the next frame's.
    if (api_.SyncOperation(session_.get(), sync_, kSyncWaitMs) != MFX_ERR_NONE) return;
    mfxU16 key_types = h264() ? MFX_FRAMETYPE_IDR : (MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I);
    bool key = (bitstream_.FrameType & key_types) != 0;
    // The runtime reports what it wrote; never read past our buffer.
    size_t offset = std::min<size_t>(bitstream_.DataOffset, bitstream_data_.size());
    // Offset is clamped first, so the subtraction cannot wrap. With a 4,000-byte buffer, offset
    // 100 and a reported length of 5,000, 3,900 bytes are read.
    size_t length = std::min<size_t>(bitstream_.DataLength, bitstream_data_.size() - offset);
    int64_t picture = int64_t(bitstream_.TimeStamp);
    x264plug::NalSyntax syntax = h264() ? x264plug::NalSyntax::h264 : x264plug::NalSyntax::hevc;
    if (length == 0 || split_encoded_units(syntax, bitstream_data_.data() + offset, length,
                                           [&](const uint8_t* unit, size_t size) {
                                             send_unit(unit, size, picture, key, deliver);
                                           }) == 0)
      log_.error("IntelEncode::parse_encode_stream invalid frame data");
    // Marks the data as consumed so the next frame is written from the start of the buffer.
    bitstream_.DataOffset = 0;
    bitstream_.DataLength = 0;
    sync_ = nullptr;
  }

  void send_unit(const uint8_t* unit, size_t size, int64_t picture, bool key,
                 const Deliver& deliver) {
    // The unit and its start code must fit output_. One that does not is logged and left out,
    // while the frame's other units still go out.
    if (size + 4 > output_.size()) {
      log_.error("%s : %s unit of %zu bytes is larger than the output buffer", kSource,
                 "IntelEncode::parse_encode_stream", size);
      return;
    }
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    std::memcpy(output_.data(), kStartCode, 4);
    std::memcpy(output_.data() + 4, unit, size);
    // The pointer refers to output_, which the next unit overwrites, so the receiver has to use or
    // copy the bytes before returning.
    deliver(output_.data(), int(size + 4), picture, key);
  }

  const EncoderGeneration generation_;
  const MfxApi& api_;
  const codec::CodecLogger& log_;
  // All below: the lifecycle thread while the worker is stopped, else the
  // worker's (the skeleton never runs both at once).
  VideoCodecParam param_{};
  uint32_t rate_control_ = 0;
  HardwareSession session_;
  // Kept after EncodeInit because allocate_surfaces reads the frame size from it and encode reads
  // the buffer size when growing.
  EncodeSetup setup_;
  bool encoder_open_ = false;
  bool broken_ = false;
  std::vector<mfxFrameSurface1> surfaces_;
  std::vector<std::vector<uint8_t>> surface_memory_;
  std::vector<uint8_t> bitstream_data_;
  mfxBitstream bitstream_{};
  mfxSyncPoint sync_ = nullptr;
  mfxEncodeCtrl control_{};
  std::vector<uint8_t> output_;
  // Also the host thread's (SetEncodeTypeIDR).
  x264plug::ForcedIdr idr_;
  std::atomic<bool> infinite_gop_{false};
  std::atomic<void*> error_user_{nullptr};
  std::atomic<VideoErrorCallback> error_callback_{nullptr};
};

// raw is declared before owned, so get() reads the pointer before the move empties the argument.
IntelEncode::EngineHandoff::EngineHandoff(std::unique_ptr<IntelEngine> engine)
    : raw(engine.get()), owned(std::move(engine)) {}
// Defined here because destroying the unique_ptr needs the complete IntelEngine, which the header
// just forward-declares.
IntelEncode::EngineHandoff::~EngineHandoff() = default;

IntelEncode::IntelEncode(void* user, const codec::CodecLogger& log, const MfxApi& api,
                         EncoderGeneration generation, Timing timing)
    : IntelEncode(user, log, generation, std::move(timing),
                  EngineHandoff(std::make_unique<IntelEngine>(generation, api, log))) {}

// The base class is initialised first and takes ownership, so engine_ could not be read from the
// unique_ptr afterwards; raw still holds the address.
IntelEncode::IntelEncode(void* user, const codec::CodecLogger& log, EncoderGeneration generation,
                         Timing timing, EngineHandoff engine)
    : SoftEncode(user, log, std::move(timing), std::move(engine.owned), kNames),
      engine_(engine.raw),
      user_(user),
      generation_(generation) {}

void IntelEncode::SetMediaCallback(VideoFrameCallback frame, VideoErrorCallback error) {
  engine_->set_error_sink(user_, error);
  SoftEncode::SetMediaCallback(frame, error);
}

int32_t IntelEncode::GetCodecParam(VideoCodecParam* param) {
  int32_t result = SoftEncode::GetCodecParam(param);
  // The current generation names what it codes by vendor.
  if (result == 0 && generation_ == EncoderGeneration::current) {
    if (param->type == codec::kType264Hard) param->type = codec::kType264Intel;
    if (param->type == codec::kTypeHevcHard) param->type = codec::kType265Intel;
  }
  return result;
}

}  // namespace qsvcodec
