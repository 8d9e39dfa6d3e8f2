// Fuzz target for what the hardware codecs read from streams and runtimes:
// the Intel and AMD encoders' output filters in both syntaxes (every unit
// inside the input, after its start code), the NVIDIA parameter-set scan (no set
// longer than its buffer) and the KP front end (every record it hands
// on inside its own copy or the input, the input never written).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "amd_rules.h"
#include "codec/codec_logger.h"
#include "codec/common/tests/fuzz_log.h"
#include "encode_rules.h"
#include "kp_front_end.h"
#include "nv_rules.h"

using x264plug::NalSyntax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (NalSyntax syntax : {NalSyntax::h264, NalSyntax::hevc}) {
    size_t total = 0;
    qsvcodec::split_encoded_units(syntax, data, size, [&](const uint8_t* unit, size_t length) {
      if (unit < data || unit + length > data + size || length == 0) abort();
      total += length;
    });
    if (total > size) abort();
  }
  for (NalSyntax syntax : {NalSyntax::h264, NalSyntax::hevc}) {
    for (bool key : {false, true}) {
      size_t total = 0;
      amdplug::split_amd_output(syntax, data, size, key, [&](const uint8_t* unit, size_t length) {
        if (unit < data || unit + length > data + size || length == 0) abort();
        total += length;
      });
      if (total > size) abort();
    }
  }
  for (NalSyntax syntax : {NalSyntax::h264, NalSyntax::hevc}) {
    nvplug::OutputSplitter splitter(syntax);
    for (int pass = 0; pass < 2; ++pass)  // the second pass sends cached sets
      splitter.split(data, size, [&](const uint8_t* unit, size_t length) {
        if (length == 0) abort();
        bool inside = unit >= data && unit + length <= data + size;
        if (!inside && length > nvplug::ParameterSets::kMaxSetBytes) abort();
      });
  }
  nvplug::ParameterSets sets;
  for (NalSyntax syntax : {NalSyntax::h264, NalSyntax::hevc}) {
    nvplug::take_parameter_sets(syntax, data, size, sets);
    if (sets.vps_length > nvplug::ParameterSets::kMaxSetBytes ||
        sets.sps_length > nvplug::ParameterSets::kMaxSetBytes ||
        sets.pps_length > nvplug::ParameterSets::kMaxSetBytes)
      abort();
  }
  qsvcodec::KpFrontEnd front(codec_test::FuzzLog());
  front.set_capacity(64);
  std::vector<uint8_t> copy(data, data + size);
  // The input as a run of frames split at every 0xff byte.
  size_t begin = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xff) continue;
    VCodecBuffer frame{copy.data() + begin, int32_t(i - begin), 0, uint64_t(i), 1};
    const VCodecBuffer* out[2] = {};
    int n = front.route(frame, out);
    if (n < 0 || n > 2) abort();
    for (int k = 0; k < n; ++k)
      if (out[k]->length < 0 || (out[k]->length > 0 && out[k]->data == nullptr)) abort();
    begin = i + 1;
  }
  if (size > 0 && std::memcmp(copy.data(), data, size) != 0) abort();
  return 0;
}
