/*
 * Cuts whole media files held in memory into MediaFrame lists. The H.264 and KP cutters wrap each
 * NAL unit with make_unit, remember the latest parameter sets and let picture_frame join them to
 * key pictures, and both fail unless the first frame is a key one. ADTS and G.711 data is only
 * split. stamp_picture edits a finished frame in place, so it depends on the exact byte layout
 * that make_unit and picture_frame produce; change the three together.
 */
#include "tools/recwriter/media_cutter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace recwriter {
namespace {

// Points into the stream given to split_annex_b and owns nothing, so that vector must outlive it.
// Empty units are never stored, which lets type() read data[0].
struct Nal {
  const uint8_t* data;
  size_t length;
  int type() const { return data[0] & 0x1f; }
};

// Searches only for 00 00 01; the extra zero of a four-byte code falls to the unit before it,
// where finish trims it. So 00 00 00 01 67 42 00 00 00 01 68 gives {67 42} and {68}. Bytes ahead
// of the first start code are dropped.
std::vector<Nal> split_annex_b(const std::vector<uint8_t>& s) {
  std::vector<Nal> nals;
  size_t i = 0;
  size_t start = std::string::npos;
  auto finish = [&](size_t end) {
    if (start == std::string::npos) return;
    while (end > start && s[end - 1] == 0) --end;  // trailing zeros belong to the next code
    if (end > start) nals.push_back({s.data() + start, end - start});
  };
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) finish(s.size());
  return nals;
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The recorded frame of one picture unit. Every key picture goes out with
// its parameter sets (and their lengths behind), so a receiver can start at
// any of them; other pictures go alone.
MediaFrame picture_frame(int type, const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps,
                         std::vector<uint8_t> picture) {
  MediaFrame frame;
  // A type 5 picture that comes before both parameter sets goes out alone and is not marked key,
  // which the cutters reject if it is the first frame.
  if (type == 5 && !sps.empty() && !pps.empty()) {
    frame.key = true;
    frame.bytes = sps;
    frame.bytes.insert(frame.bytes.end(), pps.begin(), pps.end());
    frame.bytes.insert(frame.bytes.end(), picture.begin(), picture.end());
    // The two lengths sit at the very end, where stamp_picture can read them without parsing what
    // is in front.
    put_u16(frame.bytes, static_cast<uint16_t>(sps.size()));
    put_u16(frame.bytes, static_cast<uint16_t>(pps.size()));
  } else {
    frame.bytes = std::move(picture);
  }
  return frame;
}

}  // namespace

// Lays out a little-endian head word, a start code, the NAL unit and, if both sides of `size` are
// positive, a 15-byte extension. The head holds the extension length in its low byte and the unit
// length, start code included, above it. A NAL unit of 100 bytes at 640x360 gives 104 << 8 | 15,
// stored as 0f 68 00 00, and 123 bytes in all.
std::vector<uint8_t> make_unit(const uint8_t* nal, size_t length, PictureSize size, int codec_index) {
  constexpr uint32_t kExtensionBytes = 15;
  const bool extension = size.width > 0 && size.height > 0;
  const uint32_t head = static_cast<uint32_t>(length + 4) << 8 | (extension ? kExtensionBytes : 0);
  std::vector<uint8_t> unit;
  for (int i = 0; i < 4; ++i) unit.push_back(static_cast<uint8_t>(head >> (8 * i)));
  const uint8_t code[4] = {0, 0, 0, 1};
  unit.insert(unit.end(), code, code + 4);
  unit.insert(unit.end(), nal, nal + length);
  if (extension) {
    put_u16(unit, 0);
    put_u16(unit, static_cast<uint16_t>(size.width));
    put_u16(unit, static_cast<uint16_t>(size.height));
    unit.push_back(static_cast<uint8_t>(codec_index << 4));  // orientation upright
    // Room for the time stamp, which stays zero unless stamp_picture fills it.
    unit.insert(unit.end(), 8, 0);
  }
  return unit;
}

// Writes `ms` into the picture's extension only; parameter sets in a key frame keep their zero
// stamps. A frame without the extension, or too short for its own lengths, is left unchanged.
void stamp_picture(MediaFrame& frame, uint64_t ms) {
  const std::vector<uint8_t>& b = frame.bytes;
  auto u16 = [&](size_t at) { return size_t(b[at]) | size_t(b[at + 1]) << 8; };
  size_t at = 0;
  if (frame.key) {
    if (b.size() < 4) return;
    // Skips both parameter sets: with units of 40 and 30 bytes the picture starts at 70.
    at = u16(b.size() - 4) + u16(b.size() - 2);
  }
  if (at + 4 > b.size()) return;
  const uint32_t head = uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                        uint32_t(b[at + 3]) << 24;
  constexpr uint32_t kExtensionBytes = 15;
  if ((head & 0xff) != kExtensionBytes) return;
  // Counted forward from the head word, not back from the end, since a layout and the two lengths
  // may follow the extension. For a picture at 70 with a unit length of 104, the stamp is at 70 +
  // 4 + 104 + 7 = 185.
  const size_t stamp = at + 4 + (head >> 8) + 7;  // behind marker, width, height, codec
  if (stamp + 8 > b.size()) return;
  for (int i = 0; i < 8; ++i) frame.bytes[stamp + i] = static_cast<uint8_t>(ms >> (8 * i));
}

// Reads records of a four-byte little-endian length and one unit with its start code. A malformed
// record fails the whole call, though `frames` may already hold the pictures cut before it.
bool cut_kp_units(const std::vector<uint8_t>& records, std::vector<MediaFrame>& frames, std::string& error,
                  PictureSize size, const std::vector<avcore::LayerItem>& layout) {
  constexpr int kCodecKp = 3;
  frames.clear();
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  size_t at = 0;
  while (at < records.size()) {
    if (records.size() - at < 4) {
      error = "a KP unit record is cut short at byte " + std::to_string(at);
      return false;
    }
    const uint32_t length = static_cast<uint32_t>(records[at]) | static_cast<uint32_t>(records[at + 1]) << 8 |
                            static_cast<uint32_t>(records[at + 2]) << 16 | static_cast<uint32_t>(records[at + 3]) << 24;
    at += 4;
    // Compared with the bytes left, so a huge length cannot overflow a sum.
    if (length > records.size() - at) {
      error = "a KP unit of " + std::to_string(length) + " bytes overruns the file at byte " + std::to_string(at);
      return false;
    }
    const uint8_t* unit = records.data() + at;
    at += length;
    size_t code = 0;
    // The length must exceed the start code, which guarantees the NAL byte read below.
    if (length > 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1) {
      code = 4;
    } else if (length > 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1) {
      code = 3;
    } else {
      error = "a KP unit does not start with a start code at byte " + std::to_string(at - length);
      return false;
    }
    const uint8_t* nal = unit + code;
    const size_t nal_length = length - code;
    const int type = nal[0] & 0x1f;
    // A later parameter set replaces the earlier one, and key pictures take whichever is current.
    if (type == 7) {
      sps = make_unit(nal, nal_length, size, kCodecKp);
      continue;
    }
    if (type == 8) {
      pps = make_unit(nal, nal_length, size, kCodecKp);
      continue;
    }
    if (type != 1 && type != 5 && type != 23) continue;  // SEI, delimiters, abandon markers
    std::vector<uint8_t> picture = make_unit(nal, nal_length, size, kCodecKp);
    const int plain = static_cast<int>(picture.size());
    // The layout goes behind the finished unit, and the call must report that it filled exactly
    // the added room. In a key frame it ends up between the picture's extension and the two
    // lengths.
    picture.resize(picture.size() + static_cast<size_t>(avcore::LayoutBytes(static_cast<int>(layout.size()))));
    if (avcore::AddLayoutToPacket(picture.data(), plain, static_cast<int>(picture.size()), layout.data(),
                                  static_cast<int>(layout.size())) != static_cast<int>(picture.size())) {
      error = "the document layout cannot be written";
      return false;
    }
    frames.push_back(picture_frame(type, sps, pps, std::move(picture)));
  }
  if (frames.empty() || !frames.front().key) {
    error = "no KP key picture with its parameter sets at the start of the stream";
    return false;
  }
  return true;
}

bool cut_h264(const std::vector<uint8_t>& annex_b, std::vector<MediaFrame>& frames,
              std::string& error, PictureSize size) {
  frames.clear();
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  for (const Nal& nal : split_annex_b(annex_b)) {
    int type = nal.type();
    if (type == 7) {
      sps = make_unit(nal.data, nal.length, size);
    } else if (type == 8) {
      pps = make_unit(nal.data, nal.length, size);
    } else if (type == 5 || type == 1) {
      // Each unit of type 1 or 5 becomes a frame of its own; types other than these and the
      // parameter sets are dropped.
      frames.push_back(picture_frame(type, sps, pps, make_unit(nal.data, nal.length, size)));
    }
  }
  if (frames.empty() || !frames.front().key) {
    error = "no H.264 key picture at the start of the stream";
    return false;
  }
  return true;
}

// Stops quietly at the first header that does not fit and succeeds if at least one frame was cut.
// Frames keep their ADTS headers, and `sample_rate` comes from the first one.
bool cut_adts(const std::vector<uint8_t>& adts, std::vector<MediaFrame>& frames,
              uint32_t& sample_rate, std::string& error) {
  static const uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
  frames.clear();
  sample_rate = 0;
  size_t at = 0;
  while (at + 7 <= adts.size()) {
    const uint8_t* h = adts.data() + at;
    if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0) break;
    // A 13-bit length spread over three bytes, header included: low bits 0 in h[3], 0x2e in h[4]
    // and 0x60 in h[5] give 368 + 3 = 371. Refusing less than 7 also keeps `at` moving forward.
    size_t length = (static_cast<size_t>(h[3] & 0x03) << 11) | (static_cast<size_t>(h[4]) << 3) |
                    (h[5] >> 5);
    if (length < 7 || at + length > adts.size()) break;
    unsigned rate_index = (h[2] >> 2) & 0x0f;
    // The field can hold 0 to 15, but the table ends at 12.
    if (rate_index >= sizeof kRates / sizeof kRates[0]) break;
    if (sample_rate == 0) sample_rate = kRates[rate_index];
    MediaFrame frame;
    frame.bytes.assign(h, h + length);
    frames.push_back(std::move(frame));
    at += length;
  }
  if (frames.empty()) {
    error = "no ADTS frame";
    return false;
  }
  return true;
}

// A tail shorter than one frame is dropped: 400 bytes give two frames and lose 80. Input under 160
// bytes leaves `frames` empty, with no error.
void cut_g711(const std::vector<uint8_t>& raw, std::vector<MediaFrame>& frames) {
  frames.clear();
  constexpr size_t kFrame = 160;  // 20 ms at 8 kHz
  for (size_t at = 0; at + kFrame <= raw.size(); at += kFrame) {
    MediaFrame frame;
    frame.bytes.assign(raw.begin() + static_cast<long>(at),
                       raw.begin() + static_cast<long>(at + kFrame));
    frames.push_back(std::move(frame));
  }
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes.clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  // fread returns 0 both at the end and on an error, so the stream is asked which it was before it
  // is closed. After a failed read `bytes` holds the part that was read.
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) error = "cannot read " + path;
  return ok;
}

}  // namespace recwriter
