/*
 * Plays an NVENC session in host memory, so an encoder can be tested without a device. The client
 * gets its functions from create_instance, opens and initialises a session, then creates input and
 * bitstream buffers, which are heap objects passed around as opaque handles. Each submission is
 * handled at once: encode copies the picture out of the input buffer, asks the script for the
 * coded bytes and stores them in the bitstream buffer, where lock_bitstream finds them. What tests
 * read back is recorded in the current fake, partly under its mutex and partly in atomic counters.
 */
#include "fake_nvenc.h"

#include <cstring>
#include <memory>

namespace nv_test {
namespace {

// Set by the constructor and cleared by the destructor; the functions below use it without a null
// test, so a client must be done with them before the fake goes.
FakeNvenc* fake = nullptr;

// What an NV_ENC_INPUT_PTR points to here: an NV12 picture with `height` luma rows, then half as
// many chroma rows, all `pitch` bytes apart.
struct InputBuffer {
  uint32_t width = 0, height = 0, pitch = 0;
  std::vector<uint8_t> memory;
};

// What an NV_ENC_OUTPUT_PTR points to here. `memory` keeps the size it was created with, while
// `size` says how much of it the last picture used; the next encode into it overwrites both, so a
// client must read it before reusing it.
struct Bitstream {
  std::vector<uint8_t> memory;
  uint32_t size = 0;
  uint64_t timestamp = 0;
  bool idr = false;
};

// GUID is a plain C struct without operator==, and its fields leave no padding, so comparing the
// bytes is enough.
bool same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

NVENCSTATUS NVENCAPI open_session(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  std::lock_guard lock(fake->mutex);
  fake->open = *params;
  ++fake->sessions_opened;
  *encoder = fake;
  return NV_ENC_SUCCESS;
}

// The count, the list and the check in initialize all come from here, so they cannot disagree when
// a test switches HEVC off.
std::vector<GUID> codecs() {
  std::vector<GUID> list{NV_ENC_CODEC_H264_GUID};
  if (fake->hevc_supported) list.push_back(NV_ENC_CODEC_HEVC_GUID);
  return list;
}

NVENCSTATUS NVENCAPI codec_count(void*, uint32_t* count) {
  *count = uint32_t(codecs().size());
  return NV_ENC_SUCCESS;
}

// Writes no more than `size` entries and reports how many it wrote: with two codecs and room for
// one, the count is 1 and only H.264 is returned.
NVENCSTATUS NVENCAPI codec_guids(void*, GUID* guids, uint32_t size, uint32_t* count) {
  std::vector<GUID> list = codecs();
  *count = 0;
  for (const GUID& guid : list)
    if (*count < size) guids[(*count)++] = guid;
  return NV_ENC_SUCCESS;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// Must equal the length of the list in preset_guids, since a client sizes its array by it.
NVENCSTATUS NVENCAPI preset_count(void*, GUID, uint32_t* count) {
  *count = 2;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI preset_guids(void*, GUID, GUID* guids, uint32_t size, uint32_t* count) {
  const GUID list[2] = {NV_ENC_PRESET_DEFAULT_GUID, NV_ENC_PRESET_HQ_GUID};
  *count = 0;
  for (const GUID& guid : list)
    if (*count < size) guids[(*count)++] = guid;
  return NV_ENC_SUCCESS;
}
#pragma GCC diagnostic pop

NVENCSTATUS NVENCAPI preset_config(void*, GUID, GUID, NV_ENC_PRESET_CONFIG* config) {
  config->presetCfg = NV_ENC_CONFIG{};
  config->presetCfg.version = NV_ENC_CONFIG_VER;
  // The preset starts as CBR, so the two-pass VBR that the session test expects can only come from
  // the encoder's own settings.
  config->presetCfg.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI initialize(void*, NV_ENC_INITIALIZE_PARAMS* params) {
  std::lock_guard lock(fake->mutex);
  fake->init = *params;
  // The parameters only point at the configuration, which may be gone once the caller returns, so
  // it is copied apart. Tests read this copy and not init.encodeConfig. Both are recorded before
  // the codec check, so a refused call leaves its parameters behind too.
  fake->config = *params->encodeConfig;
  for (const GUID& guid : codecs())
    if (same(guid, params->encodeGUID)) return NV_ENC_SUCCESS;
  return NV_ENC_ERR_UNSUPPORTED_PARAM;
}

NVENCSTATUS NVENCAPI create_input(void*, NV_ENC_CREATE_INPUT_BUFFER* params) {
  auto* buffer = new InputBuffer;
  buffer->width = params->width;
  buffer->height = params->height;
  // The padding makes a client that ignores the pitch put its rows in the wrong place. A 16x8
  // picture with 64 extra bytes has pitch 80 and takes 80 x 8 x 3 / 2 = 960 bytes.
  buffer->pitch = params->width + fake->extra_pitch;
  buffer->memory.assign(size_t(buffer->pitch) * params->height * 3 / 2, 0);
  params->inputBuffer = buffer;
  ++fake->inputs_created;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_input(void*, NV_ENC_INPUT_PTR input) {
  delete static_cast<InputBuffer*>(input);
  ++fake->inputs_destroyed;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_bitstream(void*, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  auto* bitstream = new Bitstream;
  bitstream->memory.assign(params->size, 0);
  params->bitstreamBuffer = bitstream;
  ++fake->bitstreams_created;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI destroy_bitstream(void*, NV_ENC_OUTPUT_PTR output) {
  delete static_cast<Bitstream*>(output);
  ++fake->bitstreams_destroyed;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI lock_input(void*, NV_ENC_LOCK_INPUT_BUFFER* params) {
  auto* buffer = static_cast<InputBuffer*>(params->inputBuffer);
  params->bufferDataPtr = buffer->memory.data();
  params->pitch = buffer->pitch;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_input(void*, NV_ENC_INPUT_PTR) { return NV_ENC_SUCCESS; }

NVENCSTATUS NVENCAPI encode(void*, NV_ENC_PIC_PARAMS* params) {
  FakeNvenc& f = *fake;
  std::lock_guard lock(f.mutex);
  // An end of stream takes no picture number and touches no buffer, so it does not shift the
  // numbers that failed_submissions and `output` go by.
  if (params->encodePicFlags & NV_ENC_PIC_FLAG_EOS) {
    ++f.end_of_stream;
    return NV_ENC_SUCCESS;
  }
  // The number is used up before the refusal is decided: with {1} scripted the second picture
  // fails and the third is still number 2. A refused picture leaves surfaces, submitted and its
  // bitstream buffer untouched.
  const int number = f.pictures++;
  if (f.failed_submissions.count(number) != 0) return NV_ENC_ERR_ENCODER_BUSY;
  auto* input = static_cast<InputBuffer*>(params->inputBuffer);
  FakeNvenc::Bytes packed;
  // Chroma starts after the buffer's full height, not after the height of the submitted picture;
  // at pitch 80 and 8 rows that is byte 640.
  const uint8_t* chroma = input->memory.data() + size_t(input->height) * input->pitch;
  // Only inputWidth bytes of each row are kept, which drops the padding, so tests can compare with
  // a plain NV12 frame.
  for (uint32_t row = 0; row < params->inputHeight; ++row) {
    const uint8_t* from = input->memory.data() + size_t(row) * input->pitch;
    packed.insert(packed.end(), from, from + params->inputWidth);
  }
  // Half the rows but the full width, because U and V bytes alternate within a row.
  for (uint32_t row = 0; row < params->inputHeight / 2; ++row) {
    const uint8_t* from = chroma + size_t(row) * input->pitch;
    packed.insert(packed.end(), from, from + params->inputWidth);
  }
  f.surfaces.push_back(std::move(packed));
  // A shallow copy: flags and timestamp stay valid for the tests, while the buffer pointers inside
  // may be stale by then.
  f.submitted.push_back(*params);
  auto* bitstream = static_cast<Bitstream*>(params->outputBitstream);
  // Called with the mutex held, so a script must not lock it again. Without a script the picture
  // gets an empty bitstream that is not an IDR.
  FakeNvenc::Output out =
      f.output ? f.output(number, (params->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) != 0)
               : FakeNvenc::Output{};
  std::memcpy(bitstream->memory.data(), out.bytes.data(), out.bytes.size());
  bitstream->size = uint32_t(out.bytes.size());
  bitstream->timestamp = params->inputTimeStamp;
  bitstream->idr = out.idr;
  return NV_ENC_SUCCESS;
}

// Does not wait, as the data is in place once encode has returned. A picture the script does not
// mark as IDR is reported as P, whatever its bytes say.
NVENCSTATUS NVENCAPI lock_bitstream(void*, NV_ENC_LOCK_BITSTREAM* params) {
  auto* bitstream = static_cast<Bitstream*>(params->outputBitstream);
  params->bitstreamBufferPtr = bitstream->memory.data();
  params->bitstreamSizeInBytes = bitstream->size;
  params->outputTimeStamp = bitstream->timestamp;
  params->pictureType = bitstream->idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlock_bitstream(void*, NV_ENC_OUTPUT_PTR) { return NV_ENC_SUCCESS; }

// Only counts. The session handle is the fake itself, and buffers are freed by their own destroy
// calls, so a client that skips those shows up in the counters.
NVENCSTATUS NVENCAPI destroy_encoder(void*) {
  ++fake->encoders_destroyed;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI create_instance(NV_ENCODE_API_FUNCTION_LIST* list) {
  // The client must set the version before the call; otherwise the list is left as it was.
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  list->nvEncOpenEncodeSessionEx = open_session;
  list->nvEncGetEncodeGUIDCount = codec_count;
  list->nvEncGetEncodeGUIDs = codec_guids;
  list->nvEncGetEncodePresetCount = preset_count;
  list->nvEncGetEncodePresetGUIDs = preset_guids;
  list->nvEncGetEncodePresetConfig = preset_config;
  list->nvEncInitializeEncoder = initialize;
  list->nvEncCreateInputBuffer = create_input;
  list->nvEncDestroyInputBuffer = destroy_input;
  list->nvEncCreateBitstreamBuffer = create_bitstream;
  list->nvEncDestroyBitstreamBuffer = destroy_bitstream;
  list->nvEncLockInputBuffer = lock_input;
  list->nvEncUnlockInputBuffer = unlock_input;
  list->nvEncEncodePicture = encode;
  list->nvEncLockBitstream = lock_bitstream;
  list->nvEncUnlockBitstream = unlock_bitstream;
  list->nvEncDestroyEncoder = destroy_encoder;
  return NV_ENC_SUCCESS;
}

}  // namespace

FakeNvenc::FakeNvenc() { fake = this; }
FakeNvenc::~FakeNvenc() { fake = nullptr; }

// The result does not refer to this object. Its functions go through the file-wide pointer, so the
// fake must still exist when they run.
nvplug::NvEncodeApi FakeNvenc::api(const CudaFunctions* cuda) const {
  return nvplug::NvEncodeApi{cuda, create_instance};
}

}  // namespace nv_test
