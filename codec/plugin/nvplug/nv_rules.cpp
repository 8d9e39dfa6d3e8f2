/*
 * Plain byte work for the NVIDIA codecs, free of CUDA calls. For decoding, take_parameter_sets
 * gathers the sets a parser needs, decode_surface_count sizes the decoder's pool and
 * copy_pitched_nv12 packs a decoded picture. For encoding, OutputSplitter walks an encoded frame,
 * puts its parameter sets aside and replays them before key units. Both sides store ParameterSets,
 * the first with start codes and the second without.
 */
#include "nv_rules.h"

#include <algorithm>
#include <cstring>

namespace nvplug {
namespace {

using x264plug::NalSyntax;

// The longest accepted set, 124 bytes, and a four-byte start code behind it just fit: 124 + 4 =
// 128.
constexpr size_t kScanWindow = 128;

// One set inside the frame: [begin, end).
struct Span {
  size_t begin = 0, end = 0;
};

// The start code after the one at `at`, looked for within the scan window
// (a four-byte one first, as the sets are written); `size` when none.
size_t next_start(const uint8_t* frame, size_t size, size_t at) {
  size_t limit = std::min(size, at + kScanWindow);
  // Steps over this set's own start code (00 00 01 is 3 bytes, 00 00 00 01 is 4), or the search
  // would find it again.
  size_t header = at + (frame[at + 2] == 1 ? 3 : 4);
  size_t found = x264plug::find_start_code(frame, limit, header);
  return found < limit ? found : size;
}

int type_at(NalSyntax syntax, const uint8_t* frame, size_t size, size_t at) {
  return x264plug::first_nal_type(syntax, frame + at, size - at);
}

}  // namespace

SetScan take_parameter_sets(NalSyntax syntax, const uint8_t* frame, size_t size,
                            ParameterSets& sets) {
  const bool h264 = syntax == NalSyntax::h264;
  const int vps_type = 32, sps_type = h264 ? 7 : 33, pps_type = h264 ? 8 : 34;
  Span vps, sps, pps;
  int first = frame == nullptr ? -1 : type_at(syntax, frame, size, 0);
  // The chain of sets the frame starts with, each running to the next
  // start code (or the frame's end).
  const int chain[3] = {h264 ? -1 : vps_type, sps_type, pps_type};
  Span* spans[3] = {&vps, &sps, &pps};
  // first < 0 is tested apart because H.264 has -1 as its unused VPS entry, which a frame without
  // a unit would otherwise match.
  int link = 0;
  while (link < 3 && (first < 0 || chain[link] != first)) ++link;
  size_t at = 0;
  bool whole = link == 3 || first != chain[h264 ? 1 : 0];  // a later set alone
  for (; link < 3 && at < size; ++link) {
    if (type_at(syntax, frame, size, at) != chain[link]) break;
    size_t end = whole ? size : next_start(frame, size, at);
    *spans[link] = {at, end};
    at = end;
  }
  // Checked before anything is stored, so an overlong set leaves sets as it was.
  for (const Span* span : spans)
    if (span->end - span->begin > ParameterSets::kMaxSetBytes) return SetScan::too_long;
  auto keep = [&](const Span& span, std::array<uint8_t, 128>& to, size_t& length) {
    // An empty span keeps the set stored by an earlier frame.
    if (span.end == span.begin) return;
    std::memcpy(to.data(), frame + span.begin, span.end - span.begin);
    length = span.end - span.begin;
  };
  keep(vps, sets.vps, sets.vps_length);
  keep(sps, sets.sps, sets.sps_length);
  keep(pps, sets.pps, sets.pps_length);
  bool complete = sets.sps_length > 0 && sets.pps_length > 0 && (h264 || sets.vps_length > 0);
  return complete ? SetScan::complete : SetScan::incomplete;
}

int decode_surface_count(NvCodec codec, int coded_width, int coded_height) {
  switch (codec) {
    case NvCodec::h264: return 20;
    case NvCodec::vp9: return 12;
    case NvCodec::hevc: {
      const int64_t samples = int64_t(coded_width) * coded_height;
      constexpr int64_t kLevelMax = 35651584;
      int buffer = samples <= kLevelMax / 4       ? 24
                   : samples <= kLevelMax / 2     ? 12
                   : samples <= kLevelMax * 3 / 4 ? 8
                                                  : 6;
      // 3840x2160 is 8294400 samples, within a quarter of the maximum, so 24 is capped and gives
      // 16 + 4 = 20; 8192x4320 is 35389440, above three quarters, so 6 + 4 = 10.
      return std::min(buffer, 16) + 4;
    }
    case NvCodec::other: return 8;
  }
  return 8;
}

bool copy_pitched_nv12(const uint8_t* surface, size_t surface_bytes, size_t pitch,
                       int target_height, int width, int height, uint8_t* out) {
  if (surface == nullptr || out == nullptr || width <= 0 || height <= 0 || width % 2 != 0 ||
      height % 2 != 0 || size_t(width) > pitch || height > target_height ||
      surface_bytes < size_t(target_height) * pitch * 3 / 2)
    return false;
  for (int row = 0; row < height; ++row, out += width)
    std::memcpy(out, surface + size_t(row) * pitch, size_t(width));
  // Chroma follows target_height rows, not height: with pitch 2048 and 1088 target rows it starts
  // at byte 2228224. Each of its height / 2 rows holds width bytes of interleaved U and V.
  const uint8_t* chroma = surface + size_t(target_height) * pitch;
  for (int row = 0; row < height / 2; ++row, out += width)
    std::memcpy(out, chroma + size_t(row) * pitch, size_t(width));
  return true;
}

// Returns true for a set type even when the set is too long to store, so split_units does not hand
// it on.
bool OutputSplitter::cache(int type, const uint8_t* unit, size_t size) {
  const bool h264 = syntax_ == NalSyntax::h264;
  std::array<uint8_t, 128>* to = nullptr;
  size_t* length = nullptr;
  if (!h264 && type == 32) to = &sets_.vps, length = &sets_.vps_length;
  if (type == (h264 ? 7 : 33)) to = &sets_.sps, length = &sets_.sps_length;
  if (type == (h264 ? 8 : 34)) to = &sets_.pps, length = &sets_.pps_length;
  if (to == nullptr) return false;
  if (size <= ParameterSets::kMaxSetBytes) {
    std::memcpy(to->data(), unit, size);
    *length = size;
  }
  return true;
}

// All sets or none: until the last one needed is cached, a key unit goes out alone.
int OutputSplitter::send_sets(const std::function<void(const uint8_t*, size_t)>& unit) {
  const bool h264 = syntax_ == NalSyntax::h264;
  if (sets_.sps_length == 0 || sets_.pps_length == 0 || (!h264 && sets_.vps_length == 0))
    return 0;
  if (!h264) unit(sets_.vps.data(), sets_.vps_length);
  unit(sets_.sps.data(), sets_.sps_length);
  unit(sets_.pps.data(), sets_.pps_length);
  return h264 ? 2 : 3;
}

int OutputSplitter::split_units(const uint8_t* data, size_t size,
                                const std::function<void(const uint8_t*, size_t)>& unit) {
  if (data == nullptr || x264plug::find_start_code(data, size, 0) != 0) return 0;
  const bool h264 = syntax_ == NalSyntax::h264;
  const size_t header_bytes = h264 ? 1 : 2;
  int handed = 0;
  x264plug::NalSpan span;
  for (size_t from = 0; x264plug::next_nal(data, size, from, span); from = span.end) {
    const size_t length = span.end - span.header;
    if (length < header_bytes) continue;
    const uint8_t header = data[span.header];
    // H.264 byte 0x67 gives 7 (SPS), HEVC byte 0x40 gives 32 (VPS).
    const int type = h264 ? (header & 0x1f) : ((header >> 1) & 0x3f);
    if (h264 && (header & 0x60) == 0 && type != 1) continue;
    if (!h264 && type >= 35 && type <= 40) continue;
    if (cache(type, data + span.header, length)) continue;
    const bool key = h264 ? type == 5 : (type >= 16 && type <= 21);
    // The sets count too: one H.264 IDR slice with cached sets adds 3 to handed, an HEVC key unit
    // 4.
    if (key) handed += send_sets(unit);
    unit(data + span.header, length);
    ++handed;
  }
  return handed;
}

}  // namespace nvplug
