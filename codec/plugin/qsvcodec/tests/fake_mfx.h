// A scripted Intel media runtime behind an MfxApi table. A session handle
// is the FakeMfx itself; Init hands out the one named by FakeMfx::use.
//
// The stream it decodes is made of 4-byte units (kUnitBytes): the header
// decodes once kHeaderBytes are buffered; each decode call consumes one
// unit into the work surface (luma filled with the unit's first byte,
// chroma with that + 1) and stamps it with the bitstream's timestamp.
// A push flagged as a complete frame is one unit whatever its length, and
// fills with its last byte. Units starting with kBadCrop come out with a crop rectangle 16 columns
// narrower; units starting with kSyncFails fail their sync.
//
// Thread-safety: counters are atomic; the script is set before use.
#pragma once

#include <atomic>
#include <vector>

#include "mfx_api.h"

namespace qsv_test {

class FakeMfx {
 public:
  static constexpr uint32_t kUnitBytes = 4;
  static constexpr uint32_t kHeaderBytes = 8;
  static constexpr uint8_t kBadCrop = 0xEE;
  static constexpr uint8_t kSyncFails = 0xDD;

  FakeMfx();
  // The table whose Init hands out `this`.
  const qsvcodec::MfxApi& api();

  // Script.
  mfxStatus init_status = MFX_ERR_NONE;  // every Init call
  bool display = true;                    // a render node exists
  std::vector<mfxStatus> user_load;       // UserLoad's answers in order (then 0)
  mfxU16 width = 320, height = 240;       // surface size the header reports
  mfxU16 crop_w = 320, crop_h = 240;
  mfxU16 suggested = 3;
  bool busy = false;                      // every decode call says busy

  mfxU16 minor = 35;                      // the runtime's API minor version
  // Encoding: each encode call writes `encoded` with `encoded_type`.
  std::vector<uint8_t> encoded;
  mfxU16 encoded_type = MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
  std::atomic<int> busy_statuses{0};      // the next encode calls that say busy
  mfxU32 needs_bytes = 0;                 // "not enough buffer" below this capacity
  std::atomic<int> encode_inits_left{1000};  // EncodeInit calls that succeed

  // What happened.
  std::atomic<int> encode_inits{0}, encode_calls{0}, encode_closes{0};
  mfxVideoParam last_encode_init{};       // read once the worker stopped
  bool last_had_option3 = false;
  std::atomic<int> inits{0}, closes{0}, displays_open{0}, displays_closed{0}, user_loads{0},
      decode_calls{0}, syncs{0};
};

}  // namespace qsv_test
