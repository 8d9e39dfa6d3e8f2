/*
 * Stands in for a CUDA device and its video decoder, using plain host memory. The constructor
 * fills the two function tables and points a file-wide pointer at the object, which is how the
 * table functions find their script and counters. Creating a parser stores the client's callbacks;
 * parsing a packet then runs them on the calling thread before it returns. The sequence callback
 * has to lead to a decoder, because that call records the surface count and paints the one picture
 * that mapping hands out. Handles are the fake's own address: non-null, but not read back.
 */
#include "fake_nv.h"

#include <cstring>

namespace nv_test {
namespace {

// The table entries that need state reach it here, so they may run only between the constructor
// and the destructor of a FakeNv.
FakeNv* fake = nullptr;

CUresult CUDAAPI ok_init(unsigned int) { return CUDA_SUCCESS; }
CUresult CUDAAPI device_count(int* count) {
  *count = 1;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI device_get(CUdevice* device, int) {
  *device = 0;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI device_name(char* name, int, CUdevice) {
  std::strcpy(name, "fake");
  return CUDA_SUCCESS;
}
CUresult CUDAAPI capability(int* major, int* minor, CUdevice) {
  *major = 5;
  *minor = 2;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI ctx_create(CUcontext* context, unsigned int, CUdevice) {
  *context = reinterpret_cast<CUcontext>(fake);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI ctx_push(CUcontext) { return CUDA_SUCCESS; }
CUresult CUDAAPI ctx_pop(CUcontext* context) {
  *context = nullptr;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI ctx_destroy(CUcontext) { return CUDA_SUCCESS; }
CUresult CUDAAPI stream_create(CUstream* stream, unsigned int) {
  *stream = reinterpret_cast<CUstream>(fake);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI stream_sync(CUstream) { return CUDA_SUCCESS; }
CUresult CUDAAPI stream_destroy(CUstream) { return CUDA_SUCCESS; }
// The device pointer is a host address from map_frame, so memcpy does the job. The copy is
// finished on return, which leaves stream_sync nothing to wait for.
CUresult CUDAAPI copy_dtoh(void* to, CUdeviceptr from, size_t bytes, CUstream) {
  std::memcpy(to, reinterpret_cast<const void*>(from), bytes);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI lock_create(CUvideoctxlock* lock, CUcontext) {
  *lock = reinterpret_cast<CUvideoctxlock>(fake);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI lock_destroy(CUvideoctxlock) { return CUDA_SUCCESS; }
CUresult CUDAAPI lock(CUvideoctxlock, unsigned int) { return CUDA_SUCCESS; }
CUresult CUDAAPI unlock(CUvideoctxlock, unsigned int) { return CUDA_SUCCESS; }
CUresult CUDAAPI create_decoder(CUvideodecoder* decoder, CUVIDDECODECREATEINFO* info) {
  fake->last_info = *info;
  ++fake->decoders_created;
  *decoder = reinterpret_cast<CUvideodecoder>(fake);
  size_t rows = info->ulTargetHeight;
  // NV12 takes one and a half times the luma size: 1088 rows of pitch 2048 give 3342336 bytes.
  // Everything starts as 200 and the loop below overwrites the luma rows only, so 200 remains in
  // the chroma half. Assigning can move the memory, so no surface may be mapped while a decoder is
  // created.
  fake->surface.assign(rows * fake->pitch * 3 / 2, 200);
  for (size_t row = 0; row < rows; ++row)
    std::memset(fake->surface.data() + row * fake->pitch, int(row & 0x7f), fake->pitch);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI destroy_decoder(CUvideodecoder) {
  ++fake->decoders_destroyed;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI decode_picture(CUvideodecoder, CUVIDPICPARAMS*) {
  ++fake->decodes;
  return CUDA_SUCCESS;
}
// The picture index is ignored: each index maps the same memory, so a test can tell pictures apart
// by timestamp but not by content.
CUresult CUDAAPI map_frame(CUvideodecoder, int, CUdeviceptr* device, unsigned int* pitch,
                           CUVIDPROCPARAMS*) {
  *device = reinterpret_cast<CUdeviceptr>(fake->surface.data());
  *pitch = fake->pitch;
  return CUDA_SUCCESS;
}
CUresult CUDAAPI unmap_frame(CUvideodecoder, CUdeviceptr) { return CUDA_SUCCESS; }
CUresult CUDAAPI create_parser(CUvideoparser* parser, CUVIDPARSERPARAMS* params) {
  // Copied by value, because parse calls these callbacks long after the caller's struct may be
  // gone.
  fake->parser = *params;
  // A new parser announces the format again, even when an earlier one on this fake already did.
  fake->sequenced = false;
  *parser = reinterpret_cast<CUvideoparser>(fake);
  return CUDA_SUCCESS;
}
CUresult CUDAAPI destroy_parser(CUvideoparser) { return CUDA_SUCCESS; }

// Decode comes before display for the same index, as a client must have a picture decoded before
// it maps it. What the callbacks return is not looked at.
void picture(FakeNv& f, int index, CUvideotimestamp timestamp) {
  CUVIDPICPARAMS decode{};
  decode.CurrPicIdx = index;
  f.parser.pfnDecodePicture(f.parser.pUserData, &decode);
  CUVIDPARSERDISPINFO display{};
  display.picture_index = index;
  display.progressive_frame = 1;
  display.timestamp = timestamp;
  f.parser.pfnDisplayPicture(f.parser.pUserData, &display);
}

CUresult CUDAAPI parse(CUvideoparser, CUVIDSOURCEDATAPACKET* packet) {
  FakeNv& f = *fake;
  if (packet->flags & CUVID_PKT_ENDOFSTREAM) {
    // Before any sequence there is no decoder to flush into, so the end of stream then emits
    // nothing.
    if (f.sequenced) picture(f, 0, 0);
    return CUDA_SUCCESS;
  }
  // The sequence goes out before the picture of the same packet, so the client can create its
  // decoder first. A test that clears the flag gets a second sequence with the next payload.
  if (!f.sequenced && packet->payload_size > 0) {
    CUVIDEOFORMAT format{};
    format.codec = f.codec;
    format.coded_width = f.coded_width;
    format.coded_height = f.coded_height;
    format.chroma_format = cudaVideoChromaFormat_420;
    f.parser.pfnSequenceCallback(f.parser.pUserData, &format);
    f.sequenced = true;
  }
  if (packet->flags & CUVID_PKT_TIMESTAMP) {
    int surfaces = int(f.last_info.ulNumDecodeSurfaces);
    int index = f.next_index;
    // With 20 surfaces index 19 is followed by 0. The count is 0 until a decoder exists, and the
    // modulus of 1 then avoids a division by zero.
    f.next_index = (f.next_index + 1) % (surfaces > 0 ? surfaces : 1);
    picture(f, index, packet->timestamp);
  }
  return CUDA_SUCCESS;
}

}  // namespace

// Entries not assigned here stay null from the members' value initialisation, so a client that
// starts using another CUDA or NVCUVID function needs a fake for it here.
FakeNv::FakeNv() {
  fake = this;
  cuda_.cuInit = ok_init;
  cuda_.cuDeviceGetCount = device_count;
  cuda_.cuDeviceGet = device_get;
  cuda_.cuDeviceGetName = device_name;
  cuda_.cuDeviceComputeCapability = capability;
  cuda_.cuCtxCreate = ctx_create;
  cuda_.cuCtxPushCurrent = ctx_push;
  cuda_.cuCtxPopCurrent = ctx_pop;
  cuda_.cuCtxDestroy = ctx_destroy;
  cuda_.cuStreamCreate = stream_create;
  cuda_.cuStreamSynchronize = stream_sync;
  cuda_.cuStreamDestroy = stream_destroy;
  cuda_.cuMemcpyDtoHAsync = copy_dtoh;
  cuvid_.cuvidCtxLockCreate = lock_create;
  cuvid_.cuvidCtxLockDestroy = lock_destroy;
  cuvid_.cuvidCtxLock = lock;
  cuvid_.cuvidCtxUnlock = unlock;
  cuvid_.cuvidCreateDecoder = create_decoder;
  cuvid_.cuvidDestroyDecoder = destroy_decoder;
  cuvid_.cuvidDecodePicture = decode_picture;
  cuvid_.cuvidMapVideoFrame = map_frame;
  cuvid_.cuvidUnmapVideoFrame = unmap_frame;
  cuvid_.cuvidCreateVideoParser = create_parser;
  cuvid_.cuvidDestroyVideoParser = destroy_parser;
  cuvid_.cuvidParseVideoData = parse;
  // These point into the object itself, so what api() returns is good only while the fake lives.
  api_.cuda = &cuda_;
  api_.cuvid = &cuvid_;
}

FakeNv::~FakeNv() { fake = nullptr; }

}  // namespace nv_test
