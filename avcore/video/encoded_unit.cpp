/*
 * Turns one encoder output unit into zero to three calls of the sink. Units are first brought to a
 * four-byte start code, so the type bits sit in byte 4 for both codecs. H.264 then goes straight
 * out, while HEVC parameter sets are only stored and pictures get a prefix. The transfer buffer
 * serves both the widening and each prefixed unit, so a later unit overwrites an earlier one.
 */
#include "avcore/video/encoded_unit.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "avcore/video/encoder_choice.h"

namespace avcore {
namespace {

// The minimum of 5 bytes guarantees that data[4] can be read; the short form needs 4 and gains one
// when widened.
bool HasLongStart(const uint8_t* d, int n) { return n >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1; }
bool HasShortStart(const uint8_t* d, int n) { return n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1; }

}  // namespace

int SendFrameKind(int nalType, bool kpStream) {
  switch (nalType) {
    case 7: return 0;
    case 8: return 1;
    case 5: return kpStream ? 4 : 2;
    case 1: return 3;
    case 24: return 5;
    default: return -1;
  }
}

EncodedUnitRewriter::EncodedUnitRewriter(size_t bufferBytes) {
  try {
    transfer_.resize(bufferBytes);
    for (auto& slot : paramSets_) slot.reserve(kParamSetSlotBytes);
  } catch (const std::bad_alloc&) {
    // Emptied even when only a slot's reserve failed, since an empty buffer is what HasBuffer and
    // Rewrite test.
    transfer_.clear();
    LogError("[EncodedUnitRewriter] : transfer buffer malloc Failed");
  }
}

void EncodedUnitRewriter::Rewrite(uint32_t type, const VCodecBuffer& frame, Sink sink, void* user) {
  const uint8_t* data = frame.data;
  int length = frame.length;
  if (transfer_.empty() || data == nullptr) return;
  const int room = static_cast<int>(transfer_.size());

  // Four-byte start codes from here on.
  if (!HasLongStart(data, length)) {
    if (!HasShortStart(data, length)) return;
    if (length + 1 > room) {
      LogError("[EncodedUnitRewriter] : encoded unit of %d bytes does not fit the transfer buffer", length);
      return;
    }
    transfer_[0] = 0;
    std::memcpy(transfer_.data() + 1, data, size_t(length));
    data = transfer_.data();
    length += 1;
  }
  if (IsH264Encoder(type)) {
    const int nal = data[4] & 0x1f;
    sink(user, data, length, nal != 7 && nal != 8);
    return;
  }
  if (!IsHevcEncoder(type)) return;

  // The HEVC type is bits 1 to 6 of this byte: 0x42 gives 33, which goes to slot 1.
  const int hevcType = (data[4] >> 1) & 0x3f;
  if (hevcType >= 32 && hevcType <= 34) {
    if (length > kParamSetSlotBytes) {
      LogError("[EncodedUnitRewriter] : HEVC parameter set of %d bytes is above its %d-byte slot", length,
               kParamSetSlotBytes);
      return;
    }
    paramSets_[hevcType - 32].assign(data, data + length);
    return;
  }
  // The unit may sit in the transfer buffer: the prefixed forms are built
  // there behind a copy of it.
  unit_.assign(data, data + length);
  static constexpr uint8_t kPrefix[4] = {0, 0, 0, 1};
  auto sendPrefixed = [&](uint8_t header, std::initializer_list<const std::vector<uint8_t>*> parts, bool picture) {
    // Start code plus header byte; the parts keep their own start codes behind these 5 bytes.
    size_t total = 5;
    for (const auto* part : parts) total += part->size();
    if (total > transfer_.size()) {
      LogError("[EncodedUnitRewriter] : HEVC unit of %zu bytes does not fit the transfer buffer", total);
      return false;
    }
    uint8_t* out = transfer_.data();
    std::memcpy(out, kPrefix, 4);
    out[4] = header;
    size_t at = 5;
    for (const auto* part : parts) {
      if (!part->empty()) std::memcpy(out + at, part->data(), part->size());
      at += part->size();
    }
    sink(user, out, static_cast<int>(total), picture);
    return true;
  };
  // The low five bits of 0x27, 0x28, 0x25 and 0x21 are 7, 8, 5 and 1, unit types SendFrameKind
  // knows.
  if (frame.keyFrame != 0) {
    if (!sendPrefixed(0x27, {&paramSets_[0], &paramSets_[1]}, false)) return;
    if (!sendPrefixed(0x28, {&paramSets_[2]}, false)) return;
    sendPrefixed(0x25, {&unit_}, true);
  } else {
    sendPrefixed(0x21, {&unit_}, true);
  }
}

}  // namespace avcore
