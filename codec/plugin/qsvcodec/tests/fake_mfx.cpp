/*
 * Plays the runtime from a script: each session call casts the handle back to its FakeMfx, reads
 * the scripted answer there and counts what tests look at. Init and open_display get no session,
 * so they take the object that api() named last. Decode and encode calls finish their work at once
 * and return the address of the surface or bitstream as the sync point, which leaves
 * sync_operation only a result to report.
 */
#include "fake_mfx.h"

#include <cstring>

namespace qsv_test {
namespace {

using qsvcodec::MfxApi;

// Shared by all fakes, so with two of them api() must be called on the right one just before its
// codec opens.
FakeMfx* next_fake = nullptr;  // set by api(); read by Init
// Only its address counts: set_handle accepts nothing else, which catches a codec that passes the
// pointer from open_display instead of the one from display_handle.
int display_token = 0;

FakeMfx& fake(mfxSession session) { return *reinterpret_cast<FakeMfx*>(session); }

mfxStatus init(mfxIMPL, mfxVersion*, mfxSession* session) {
  FakeMfx& f = *next_fake;
  // Counted before the status is checked, so failed calls show in the count as well.
  ++f.inits;
  if (f.init_status != MFX_ERR_NONE) return f.init_status;
  *session = reinterpret_cast<mfxSession>(&f);
  return MFX_ERR_NONE;
}
mfxStatus close(mfxSession session) {
  ++fake(session).closes;
  return MFX_ERR_NONE;
}
mfxStatus query_version(mfxSession session, mfxVersion* version) {
  version->Major = 1;
  version->Minor = fake(session).minor;
  return MFX_ERR_NONE;
}
mfxStatus set_handle(mfxSession, mfxHandleType type, mfxHDL handle) {
  return type == MFX_HANDLE_VA_DISPLAY && handle == &display_token ? MFX_ERR_NONE
                                                                   : MFX_ERR_UNDEFINED_BEHAVIOR;
}
mfxStatus user_load(mfxSession session, const mfxPluginUID*, mfxU32) {
  FakeMfx& f = fake(session);
  size_t call = size_t(f.user_loads++);
  return call < f.user_load.size() ? f.user_load[call] : MFX_ERR_NONE;
}
mfxStatus decode_header(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
  FakeMfx& f = fake(session);
  // Looks at the length alone and consumes nothing, so the header bytes are still there for the
  // decode calls.
  if (bs->DataLength < FakeMfx::kHeaderBytes) return MFX_ERR_MORE_DATA;
  mfxFrameInfo& info = par->mfx.FrameInfo;
  info.Width = f.width;
  info.Height = f.height;
  info.CropW = f.crop_w;
  info.CropH = f.crop_h;
  return MFX_ERR_NONE;
}
mfxStatus query(mfxSession, mfxVideoParam*, mfxVideoParam*) { return MFX_ERR_NONE; }
mfxStatus query_io_surf(mfxSession session, mfxVideoParam*, mfxFrameAllocRequest* request) {
  request->NumFrameSuggested = fake(session).suggested;
  return MFX_ERR_NONE;
}
mfxStatus decode_init(mfxSession, mfxVideoParam*) { return MFX_ERR_NONE; }
mfxStatus decode_frame(mfxSession session, mfxBitstream* bs, mfxFrameSurface1* work,
                       mfxFrameSurface1** out, mfxSyncPoint* sync) {
  FakeMfx& f = fake(session);
  ++f.decode_calls;
  // Returns before any input is consumed, so the caller can retry with the same bytes.
  if (f.busy) return MFX_WRN_DEVICE_BUSY;
  uint8_t value;
  // For the bytes 11 22 33 44, a complete frame fills luma with 44, while unit mode takes 11 and
  // moves on by four bytes.
  if (bs->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) {
    if (bs->DataLength == 0) return MFX_ERR_MORE_DATA;
    value = bs->Data[bs->DataOffset + bs->DataLength - 1];
    bs->DataOffset += bs->DataLength;
    bs->DataLength = 0;
  } else {
    if (bs->DataLength < FakeMfx::kUnitBytes) return MFX_ERR_MORE_DATA;
    value = bs->Data[bs->DataOffset];
    bs->DataOffset += FakeMfx::kUnitBytes;
    bs->DataLength -= FakeMfx::kUnitBytes;
  }
  mfxFrameInfo& info = work->Info;
  info.CropW = value == FakeMfx::kBadCrop ? mfxU16(f.crop_w - 16) : f.crop_w;
  info.CropH = f.crop_h;
  // The caller's surface must already have its pitch, height and planes set. NV12 chroma is half
  // of luma: a pitch of 320 and a height of 240 give 76800 and 38400 bytes.
  size_t luma = size_t(work->Data.Pitch) * info.Height;
  std::memset(work->Data.Y, value, luma);
  std::memset(work->Data.UV, value + 1, luma / 2);
  work->Data.TimeStamp = bs->TimeStamp;
  *out = work;
  *sync = reinterpret_cast<mfxSyncPoint>(work);
  return MFX_ERR_NONE;
}
mfxStatus decode_close(mfxSession) { return MFX_ERR_NONE; }
mfxStatus sync_operation(mfxSession session, mfxSyncPoint sync, mfxU32) {
  ++fake(session).syncs;
  // An encoder's sync point is an mfxBitstream, which must not be read as a surface below. Once
  // EncodeInit has been called on a fake, it no longer reports decode sync failures.
  if (fake(session).encode_inits > 0) return MFX_ERR_NONE;  // an encoder's bitstream
  auto* surface = reinterpret_cast<mfxFrameSurface1*>(sync);
  return surface->Data.Y[0] == FakeMfx::kSyncFails ? MFX_ERR_DEVICE_FAILED : MFX_ERR_NONE;
}
mfxStatus encode_query_io_surf(mfxSession session, mfxVideoParam*,
                               mfxFrameAllocRequest* request) {
  request->NumFrameSuggested = fake(session).suggested;
  return MFX_ERR_NONE;
}
mfxStatus encode_init(mfxSession session, mfxVideoParam* par) {
  FakeMfx& f = fake(session);
  ++f.encode_inits;
  // Saved before the verdict, so a refused setup can be inspected too. The copy still points to
  // the caller's extension buffers, which is why the option3 check is made here.
  f.last_encode_init = *par;
  f.last_had_option3 = par->NumExtParam == 1 && par->ExtParam[0]->BufferId ==
                                                    MFX_EXTBUFF_CODING_OPTION3;
  // With 1 left, the first call succeeds and the second is refused, as are those after it.
  if (f.encode_inits_left-- <= 0) return MFX_ERR_UNSUPPORTED;
  return MFX_ERR_NONE;
}
mfxStatus encode_frame(mfxSession session, mfxEncodeCtrl*, mfxFrameSurface1* surface,
                       mfxBitstream* bs, mfxSyncPoint* sync) {
  FakeMfx& f = fake(session);
  ++f.encode_calls;
  if (f.busy_statuses > 0) {
    --f.busy_statuses;
    return MFX_WRN_DEVICE_BUSY;
  }
  if (bs->MaxLength < f.needs_bytes) return MFX_ERR_NOT_ENOUGH_BUFFER;
  // Output goes behind what the buffer already holds: a capacity of 100 with offset 10 and length
  // 20 leaves room for 70 bytes.
  if (bs->MaxLength - bs->DataOffset - bs->DataLength < f.encoded.size())
    return MFX_ERR_NOT_ENOUGH_BUFFER;
  std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, f.encoded.data(), f.encoded.size());
  bs->DataLength += mfxU32(f.encoded.size());
  bs->FrameType = f.encoded_type;
  // The surface is read without a check, so a call without one, as used for draining, must not
  // reach this point.
  bs->TimeStamp = surface->Data.TimeStamp;
  *sync = reinterpret_cast<mfxSyncPoint>(bs);
  return MFX_ERR_NONE;
}
mfxStatus encode_close(mfxSession session) {
  ++fake(session).encode_closes;
  return MFX_ERR_NONE;
}
void* open_display() {
  FakeMfx& f = *next_fake;
  if (!f.display) return nullptr;
  // Counts openings and is not lowered on close; a test finds a leak by comparing it with
  // displays_closed.
  ++f.displays_open;
  return &f;
}
void close_display(void* display) { ++static_cast<FakeMfx*>(display)->displays_closed; }
mfxHDL display_handle(void*) { return &display_token; }

const MfxApi kApi{init,          close,         query_version,       set_handle,
                  user_load,     decode_header, query,               query_io_surf,
                  decode_init,   decode_frame,  decode_close,        encode_query_io_surf,
                  encode_init,   encode_frame,  encode_close,        sync_operation,
                  open_display,  close_display, display_handle};

}  // namespace

FakeMfx::FakeMfx() = default;

const qsvcodec::MfxApi& FakeMfx::api() {
  next_fake = this;
  return kApi;
}

}  // namespace qsv_test
