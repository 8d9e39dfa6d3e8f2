// CNvHWEncoder: one NVENC encode session on a CUDA context, reached through
// the function list NVENC's entry point fills. It opens the session,
// chooses the preset, builds the encoder from HWEncodeSettings and wraps
// the calls NvidiaEncode makes per buffer and per picture. NVENC results
// are returned unchanged (NV_ENC_SUCCESS is 0).
//
// Synchronous use only: Linux NVENC has no completion events, so the
// encoder is always created without asynchronous mode and a bitstream lock
// waits for its picture.
//
// Not thread-safe by itself: NvidiaEncode orders the calls. `log` must
// outlive the object.
#pragma once

#include <memory>

#include "codec/codec_logger.h"
#include "nv_api.h"
#include "nv_encode_rules.h"

namespace nvplug {

// One input surface and its bitstream buffer; `eos` marks the flush entry.
struct HWEncodeBuffer {
  uint32_t bitstream_size = 0;
  NV_ENC_OUTPUT_PTR bitstream = nullptr;
  bool eos = false;
  uint32_t width = 0, height = 0;
  NV_ENC_INPUT_PTR input = nullptr;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_NV12;
};

// What one locked bitstream holds.
struct EncodedPicture {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t timestamp = 0;
  bool key = false;
};

class CNvHWEncoder {
 public:
  static constexpr uint32_t kBitstreamBytes = 0x100000;

  // `create`: NVENC's entry point; null means the system's library, bound
  // by Initialize and held while the object lives.
  CNvHWEncoder(const codec::CodecLogger& log, NvencCreateInstance create);
  ~CNvHWEncoder();  // destroys an encoder still open
  CNvHWEncoder(const CNvHWEncoder&) = delete;
  CNvHWEncoder& operator=(const CNvHWEncoder&) = delete;

  // Binds NVENC and opens a session on `context` (a CUDA device).
  // NV_ENC_ERR_OUT_OF_MEMORY when the library or its entry point is missing.
  NVENCSTATUS Initialize(CUcontext context);
  // Builds the encoder; writes settings.async_mode (always 0 here).
  NVENCSTATUS CreateEncoder(HWEncodeSettings& settings);
  // The preset of `name` when `codec` supports it, else the default (both
  // refusals logged).
  GUID GetPresetGUID(const char* name, const GUID& codec);
  NVENCSTATUS ValidateEncodeGUID(const GUID& codec);
  NVENCSTATUS ValidatePresetGUID(const GUID& preset, const GUID& codec);

  // The input surface and bitstream buffer of one ring entry; on failure
  // what was made stays in `buffer` for destroy_buffer.
  NVENCSTATUS create_buffer(HWEncodeBuffer& buffer, uint32_t width, uint32_t height);
  void destroy_buffer(HWEncodeBuffer& buffer);
  NVENCSTATUS NvEncLockInputBuffer(NV_ENC_INPUT_PTR input, uint8_t** data, uint32_t* pitch);
  NVENCSTATUS NvEncUnlockInputBuffer(NV_ENC_INPUT_PTR input);
  // Submits the buffer's surface; NV_ENC_ERR_NEED_MORE_INPUT counts as
  // success.
  NVENCSTATUS NvEncSubmitPicture(const HWEncodeBuffer& buffer, bool force_idr,
                                 uint64_t timestamp);
  // Submits the end of the stream.
  NVENCSTATUS NvEncFlushEncoderQueue();
  // Locks a submitted picture's bitstream (waiting for it); `picture`
  // stays valid until unlock_bitstream.
  NVENCSTATUS lock_bitstream(const HWEncodeBuffer& buffer, EncodedPicture& picture);
  void unlock_bitstream(const HWEncodeBuffer& buffer);
  // Destroys the encoder and its session; harmless when none is open.
  void destroy_encoder();

  bool encoder_created() const { return encoder_created_; }

 private:
  const codec::CodecLogger& log_;
  NvencCreateInstance create_;
  NvLibraries library_;
  std::unique_ptr<NV_ENCODE_API_FUNCTION_LIST> api_;
  void* encoder_ = nullptr;
  bool encoder_created_ = false;
  uint32_t submitted_ = 0;
  GUID codec_{};
  NV_ENC_INITIALIZE_PARAMS init_{};
  NV_ENC_CONFIG config_{};
};

}  // namespace nvplug
