// Test and benchmark support: an Annex-B file cut into the frames a
// receive stream pushes (parameter sets alone, other non-picture units
// with the picture that follows them, one picture per frame), with the
// key flag set on parameter sets and key pictures.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nal_units.h"

namespace codec_test {

struct PushUnit {
  std::vector<uint8_t> bytes;
  bool key = false;
  bool picture = false;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::vector<PushUnit> split_stream(const std::vector<uint8_t>& stream,
                                          x264plug::NalSyntax syntax) {
  using x264plug::NalSyntax;
  std::vector<PushUnit> units;
  PushUnit pending;
  size_t from = 0;
  x264plug::NalSpan nal;
  while (x264plug::next_nal(stream.data(), stream.size(), from, nal)) {
    from = nal.end;
    int type = x264plug::first_nal_type(syntax, stream.data() + nal.begin, nal.end - nal.begin);
    const bool parameter_set = syntax == NalSyntax::h264 ? (type == 7 || type == 8)
                                                         : (type >= 32 && type <= 34);
    const bool picture = syntax == NalSyntax::h264 ? (type >= 1 && type <= 5) : (type < 32);
    const bool key_picture = syntax == NalSyntax::h264 ? type == 5 : (type >= 16 && type <= 21);
    pending.bytes.insert(pending.bytes.end(), stream.begin() + nal.begin, stream.begin() + nal.end);
    if (parameter_set || picture) {
      pending.key = parameter_set || key_picture;
      pending.picture = picture;
      units.push_back(std::move(pending));
      pending = PushUnit{};
    }
  }
  return units;
}

}  // namespace codec_test
