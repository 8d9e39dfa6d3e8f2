/*
 * Drives one NVENC session from opening to teardown. Initialize fills the function list api_ and
 * sets the session handle encoder_, and the later calls go through that pair. CreateEncoder turns
 * HWEncodeSettings into init_ and config_, checking codec and preset against what the session
 * reports. For each picture the caller locks, fills and unlocks an input surface, submits it, then
 * locks and unlocks its bitstream. The per-picture methods do not check for a session, so
 * Initialize must have succeeded first. Buffers have to be destroyed before destroy_encoder, which
 * clears the handle they need.
 */
#include "nv_hw_encoder.h"

#include <cstring>
#include <new>
#include <vector>

namespace nvplug {
namespace {

constexpr const char* kSource = "NvHWEncoder.cpp";

// Compares all 16 bytes; a GUID's fields (4 + 2 + 2 + 8 bytes) leave no padding that could differ
// between equal values.
bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Opens nothing yet. NVENC checks the version field of its structures, so each one in this code is
// stamped before use.
CNvHWEncoder::CNvHWEncoder(const codec::CodecLogger& log, NvencCreateInstance create)
    : log_(log), create_(create) {
  init_.version = NV_ENC_INITIALIZE_PARAMS_VER;
  config_.version = NV_ENC_CONFIG_VER;
}

// Runs before api_ and library_ are destroyed, so the function list and the library behind it are
// still there for the call.
CNvHWEncoder::~CNvHWEncoder() { destroy_encoder(); }

NVENCSTATUS CNvHWEncoder::Initialize(CUcontext context) {
  if (create_ == nullptr && !library_.load_nvenc(log_, create_)) {
    log_.error("%s : %s Load nvEncodeAPI library failed, line:%d", kSource,
               "CNvHWEncoder::Initialize", __LINE__);
    return NV_ENC_ERR_OUT_OF_MEMORY;
  }
  api_.reset(new (std::nothrow) NV_ENCODE_API_FUNCTION_LIST{});
  if (api_ == nullptr) return NV_ENC_ERR_OUT_OF_MEMORY;
  api_->version = NV_ENCODE_API_FUNCTION_LIST_VER;
  if (NVENCSTATUS status = create_(api_.get()); status != NV_ENC_SUCCESS) {
    log_.error("%s : %s NvEncodeAPICreateInstance failed, error code : %d, line:%d", kSource,
               "CNvHWEncoder::Initialize", int(status), __LINE__);
    api_.reset();
    return status;
  }
  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS open{};
  open.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  open.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
  open.device = context;
  open.apiVersion = NVENCAPI_VERSION;
  NVENCSTATUS status = api_->nvEncOpenEncodeSessionEx(&open, &encoder_);
  if (status != NV_ENC_SUCCESS) {
    log_.error("%s : %s nvEncOpenEncodeSessionEx failed, error code : %d, line:%d", kSource,
               "CNvHWEncoder::NvEncOpenEncodeSessionEx", int(status), __LINE__);
    encoder_ = nullptr;
  }
  return status;
}

NVENCSTATUS CNvHWEncoder::ValidateEncodeGUID(const GUID& codec) {
  uint32_t count = 0;
  if (NVENCSTATUS s = api_->nvEncGetEncodeGUIDCount(encoder_, &count); s != NV_ENC_SUCCESS)
    return s;
  std::vector<GUID> guids(count);
  uint32_t got = 0;
  if (NVENCSTATUS s = api_->nvEncGetEncodeGUIDs(encoder_, guids.data(), count, &got);
      s != NV_ENC_SUCCESS)
    return s;
  // Bounded by both numbers: got is how many entries were filled, count how many guids has room
  // for. With count 5 and got 3 the last two, still zero, are not compared.
  for (uint32_t i = 0; i < got && i < count; ++i)
    if (same_guid(guids[i], codec)) return NV_ENC_SUCCESS;
  return NV_ENC_ERR_INVALID_PARAM;
}

NVENCSTATUS CNvHWEncoder::ValidatePresetGUID(const GUID& preset, const GUID& codec) {
  uint32_t count = 0;
  if (NVENCSTATUS s = api_->nvEncGetEncodePresetCount(encoder_, codec, &count);
      s != NV_ENC_SUCCESS)
    return s;
  std::vector<GUID> guids(count);
  uint32_t got = 0;
  if (NVENCSTATUS s = api_->nvEncGetEncodePresetGUIDs(encoder_, codec, guids.data(), count, &got);
      s != NV_ENC_SUCCESS)
    return s;
  for (uint32_t i = 0; i < got && i < count; ++i)
    if (same_guid(guids[i], preset)) return NV_ENC_SUCCESS;
  return NV_ENC_ERR_INVALID_PARAM;
}

GUID CNvHWEncoder::GetPresetGUID(const char* name, const GUID& codec) {
  GUID preset{};
  bool known = preset_guid(name, preset);
  // An unknown name skips the NVENC query. Either refusal ends in the default preset, so the
  // caller sees no failure status.
  if (!known || ValidatePresetGUID(preset, codec) != NV_ENC_SUCCESS) {
    log_.error("%s : %s Unsupported preset guid %s, line:%d", kSource,
               "CNvHWEncoder::GetPresetGUID", name != nullptr ? name : "(none)", __LINE__);
    preset_guid(nullptr, preset);
  }
  return preset;
}

// Checks the settings, then starts from NVENC's own configuration for the preset and overrides the
// fields HWEncodeSettings covers. encoder_created_ turns true after the last NVENC call succeeds;
// a failure before that leaves the session for destroy_encoder.
NVENCSTATUS CNvHWEncoder::CreateEncoder(HWEncodeSettings& s) {
  const char* function = "CNvHWEncoder::CreateEncoder";
  if (api_ == nullptr || encoder_ == nullptr) return NV_ENC_ERR_NO_ENCODE_DEVICE;
  // A maximum of 0 or less means the picture size itself. For a width of 1920, max_width 0 becomes
  // 1920, while max_width 1280 is refused below.
  const int max_width = s.max_width > 0 ? s.max_width : s.width;
  const int max_height = s.max_height > 0 ? s.max_height : s.height;
  if (s.width <= 0 || s.height <= 0 || max_width < s.width || max_height < s.height)
    return NV_ENC_ERR_INVALID_PARAM;
  const bool ten_bit = s.input_format == NV_ENC_BUFFER_FORMAT_YUV420_10BIT ||
                       s.input_format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
  if (ten_bit && s.codec == 0) {
    log_.error("%s : %s 10BIT cannot encode H264, error code : %d, line:%d", kSource, function,
               int(NV_ENC_ERR_INVALID_PARAM), __LINE__);
    return NV_ENC_ERR_INVALID_PARAM;
  }
  codec_ = s.codec == 0 ? NV_ENC_CODEC_H264_GUID : NV_ENC_CODEC_HEVC_GUID;
  if (NVENCSTATUS status = ValidateEncodeGUID(codec_); status != NV_ENC_SUCCESS) {
    log_.error("%s : %s codec not supported, error code : %d, line:%d", kSource, function,
               int(status), __LINE__);
    return status;
  }
  const GUID preset = GetPresetGUID(s.preset, codec_);
  init_ = NV_ENC_INITIALIZE_PARAMS{};
  init_.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init_.encodeGUID = codec_;
  init_.presetGUID = preset;
  init_.encodeWidth = init_.darWidth = uint32_t(s.width);
  init_.encodeHeight = init_.darHeight = uint32_t(s.height);
  init_.frameRateNum = uint32_t(s.fps);
  init_.frameRateDen = 1;
  init_.enablePTD = 1;
  init_.reportSliceOffsets = 0;
  init_.enableSubFrameWrite = 0;
  init_.encodeConfig = &config_;
  init_.maxEncodeWidth = uint32_t(max_width);
  init_.maxEncodeHeight = uint32_t(max_height);

  NV_ENC_PRESET_CONFIG preset_config{};
  preset_config.version = NV_ENC_PRESET_CONFIG_VER;
  preset_config.presetCfg.version = NV_ENC_CONFIG_VER;
  if (NVENCSTATUS status = api_->nvEncGetEncodePresetConfig(encoder_, codec_, preset,
                                                             &preset_config);
      status != NV_ENC_SUCCESS) {
    log_.error("%s : %s nvEncGetEncodePresetConfig failed, error code : %d, line:%d", kSource,
               function, int(status), __LINE__);
    return status;
  }
  // Replaces the whole of config_, so it has to come before the overrides; values from an earlier
  // CreateEncoder go too.
  config_ = preset_config.presetCfg;
  config_.version = NV_ENC_CONFIG_VER;
  config_.gopLength = uint32_t(s.gop_length);
  config_.frameIntervalP = s.b_frames + 1;
  config_.frameFieldMode = s.picture_struct == NV_ENC_PIC_STRUCT_FRAME
                               ? NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME
                               : NV_ENC_PARAMS_FRAME_FIELD_MODE_FIELD;
  config_.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  NV_ENC_RC_PARAMS& rc = config_.rcParams;
  // With both bit rates 0 there is no target to steer by, so the mode becomes constant QP whatever
  // rc_mode says.
  if (s.bitrate != 0 || s.vbv_max_bitrate != 0) {
    rc.rateControlMode = s.rc_mode;
    rc.averageBitRate = uint32_t(s.bitrate);
    rc.maxBitRate = uint32_t(s.vbv_max_bitrate);
    rc.vbvBufferSize = uint32_t(s.vbv_size);
    // 90 percent of the buffer, multiplied first to keep precision: a vbv_size of 4000000 gives
    // 3600000, whereas 9 / 10 alone would be 0.
    rc.vbvInitialDelay = uint32_t(s.vbv_size) * 9 / 10;
  } else {
    rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
  }
  // Tests the mode now in force: the fallback above or an rc_mode that is constant QP itself.
  if (rc.rateControlMode == NV_ENC_PARAMS_RC_CONSTQP)
    rc.constQP.qpInterP = rc.constQP.qpInterB = rc.constQP.qpIntra = uint32_t(s.qp);
  if (rc.rateControlMode == NV_ENC_PARAMS_RC_VBR || rc.rateControlMode == NV_ENC_PARAMS_RC_CBR ||
      rc.rateControlMode == NV_ENC_PARAMS_RC_2_PASS_VBR) {
    rc.enableInitialRCQP = 1;
    rc.initialRCQP.qpInterP = uint32_t(s.qp);
    if (s.i_quant_factor != 0.0f && s.b_quant_factor != 0.0f) {
      // Uses the factor's magnitude and cuts the fraction off: qp 28 with factor -0.8 and offset 0
      // gives 22.4, so 22; factor 1.25 and offset 1.25 give 36.25, so 36.
      auto scaled = [&](float factor, float offset) {
        float f = factor < 0 ? -factor : factor;
        return uint32_t(int(float(s.qp) * f + offset));
      };
      rc.initialRCQP.qpIntra = scaled(s.i_quant_factor, s.i_quant_offset);
      rc.initialRCQP.qpInterB = scaled(s.b_quant_factor, s.b_quant_offset);
    } else {
      rc.initialRCQP.qpIntra = rc.initialRCQP.qpInterB = uint32_t(s.qp);
    }
  }
  const bool yuv444 = s.input_format == NV_ENC_BUFFER_FORMAT_YUV444 ||
                      s.input_format == NV_ENC_BUFFER_FORMAT_YUV444_10BIT;
  if (s.codec == 0) {
    // chroma_format_idc as the standards number it: 1 is 4:2:0, 3 is 4:4:4.
    config_.encodeCodecConfig.h264Config.chromaFormatIDC = yuv444 ? 3 : 1;
    config_.encodeCodecConfig.h264Config.idrPeriod = uint32_t(s.gop_length);
  } else {
    config_.encodeCodecConfig.hevcConfig.chromaFormatIDC = yuv444 ? 3 : 1;
    if (ten_bit) config_.encodeCodecConfig.hevcConfig.pixelBitDepthMinus8 = 2;
    config_.encodeCodecConfig.hevcConfig.idrPeriod = uint32_t(s.gop_length);
  }
  // No completion events on this platform: always the synchronous mode.
  init_.enableEncodeAsync = 0;
  s.async_mode = 0;
  if (NVENCSTATUS status = api_->nvEncInitializeEncoder(encoder_, &init_);
      status != NV_ENC_SUCCESS) {
    log_.error("%s : %s nvEncInitializeEncoder failed, error code : %d, line:%d", kSource,
               function, int(status), __LINE__);
    return status;
  }
  encoder_created_ = true;
  return NV_ENC_SUCCESS;
}

// Makes the input surface first, then the bitstream buffer. Each handle goes into buffer as soon
// as it exists, so destroy_buffer can release the surface when the second call fails.
NVENCSTATUS CNvHWEncoder::create_buffer(HWEncodeBuffer& buffer, uint32_t width, uint32_t height) {
  NV_ENC_CREATE_INPUT_BUFFER input{};
  input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  input.width = width;
  input.height = height;
  input.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  input.bufferFmt = NV_ENC_BUFFER_FORMAT_NV12;
  if (NVENCSTATUS s = api_->nvEncCreateInputBuffer(encoder_, &input); s != NV_ENC_SUCCESS)
    return s;
  buffer.input = input.inputBuffer;
  buffer.width = width;
  buffer.height = height;
  buffer.format = NV_ENC_BUFFER_FORMAT_NV12;
  NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
  bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  bitstream.size = kBitstreamBytes;
  bitstream.memoryHeap = NV_ENC_MEMORY_HEAP_SYSMEM_CACHED;
  if (NVENCSTATUS s = api_->nvEncCreateBitstreamBuffer(encoder_, &bitstream); s != NV_ENC_SUCCESS)
    return s;
  buffer.bitstream = bitstream.bitstreamBuffer;
  buffer.bitstream_size = kBitstreamBytes;
  return NV_ENC_SUCCESS;
}

// Releases whichever handles are set, then resets the entry so that a second call releases nothing
// twice. Once destroy_encoder has run, it merely clears the fields.
void CNvHWEncoder::destroy_buffer(HWEncodeBuffer& buffer) {
  if (api_ != nullptr && encoder_ != nullptr) {
    if (buffer.input != nullptr) api_->nvEncDestroyInputBuffer(encoder_, buffer.input);
    if (buffer.bitstream != nullptr) {
      if (NVENCSTATUS s = api_->nvEncDestroyBitstreamBuffer(encoder_, buffer.bitstream);
          s != NV_ENC_SUCCESS)
        log_.error("%s : %s DestroyBitstreamBuffer failed, error code : %d, line:%d", kSource,
                   "CNvHWEncoder::NvEncDestroyBitstreamBuffer", int(s), __LINE__);
    }
  }
  buffer = HWEncodeBuffer{};
}

// A failed lock hands back null and pitch 0, so the caller keeps no stale pointer. Rows are pitch
// bytes apart, which can exceed the width.
NVENCSTATUS CNvHWEncoder::NvEncLockInputBuffer(NV_ENC_INPUT_PTR input, uint8_t** data,
                                               uint32_t* pitch) {
  NV_ENC_LOCK_INPUT_BUFFER lock{};
  lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
  lock.inputBuffer = input;
  NVENCSTATUS status = api_->nvEncLockInputBuffer(encoder_, &lock);
  *data = status == NV_ENC_SUCCESS ? static_cast<uint8_t*>(lock.bufferDataPtr) : nullptr;
  *pitch = status == NV_ENC_SUCCESS ? lock.pitch : 0;
  return status;
}

NVENCSTATUS CNvHWEncoder::NvEncUnlockInputBuffer(NV_ENC_INPUT_PTR input) {
  return api_->nvEncUnlockInputBuffer(encoder_, input);
}

NVENCSTATUS CNvHWEncoder::NvEncSubmitPicture(const HWEncodeBuffer& buffer, bool force_idr,
                                             uint64_t timestamp) {
  NV_ENC_PIC_PARAMS picture{};
  picture.version = NV_ENC_PIC_PARAMS_VER;
  picture.inputWidth = buffer.width;
  picture.inputHeight = buffer.height;
  picture.encodePicFlags = force_idr ? NV_ENC_PIC_FLAG_FORCEIDR : 0;
  picture.inputTimeStamp = timestamp;
  picture.inputBuffer = buffer.input;
  picture.outputBitstream = buffer.bitstream;
  picture.bufferFmt = buffer.format;
  picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  NVENCSTATUS status = api_->nvEncEncodePicture(encoder_, &picture);
  // NV_ENC_ERR_NEED_MORE_INPUT means NVENC took the picture but holds its output back, as happens
  // while B-frames wait for a later reference. Passed on, it would look like a lost picture.
  if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT) return status;
  ++submitted_;
  return NV_ENC_SUCCESS;
}

// An end-of-stream submission carries no surface; it tells NVENC to finish the pictures it still
// holds. The status is returned as it comes.
NVENCSTATUS CNvHWEncoder::NvEncFlushEncoderQueue() {
  NV_ENC_PIC_PARAMS picture{};
  picture.version = NV_ENC_PIC_PARAMS_VER;
  picture.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  return api_->nvEncEncodePicture(encoder_, &picture);
}

// Points picture at NVENC's own memory without copying, and leaves it untouched when the lock
// fails. Each successful lock needs one unlock_bitstream once the data has been used.
NVENCSTATUS CNvHWEncoder::lock_bitstream(const HWEncodeBuffer& buffer, EncodedPicture& picture) {
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = buffer.bitstream;
  lock.doNotWait = 0;
  NVENCSTATUS status = api_->nvEncLockBitstream(encoder_, &lock);
  if (status != NV_ENC_SUCCESS) return status;
  picture.data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
  // NVENC says how much it wrote; never more than the buffer holds.
  picture.size = lock.bitstreamSizeInBytes <= buffer.bitstream_size ? lock.bitstreamSizeInBytes
                                                                     : buffer.bitstream_size;
  picture.timestamp = lock.outputTimeStamp;
  picture.key = lock.pictureType == NV_ENC_PIC_TYPE_IDR;
  return NV_ENC_SUCCESS;
}

void CNvHWEncoder::unlock_bitstream(const HWEncodeBuffer& buffer) {
  api_->nvEncUnlockBitstream(encoder_, buffer.bitstream);
}

// Clearing the handle lets the destructor follow an explicit call without destroying twice. api_
// stays, but a new session needs Initialize again.
void CNvHWEncoder::destroy_encoder() {
  if (api_ != nullptr && encoder_ != nullptr) api_->nvEncDestroyEncoder(encoder_);
  encoder_ = nullptr;
  encoder_created_ = false;
}

}  // namespace nvplug
