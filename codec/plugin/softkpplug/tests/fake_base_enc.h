// Test support: a scripted stand-in for BaseEncPlug, built as its own small
// shared object (fake_base_enc.so, and fake_base_enc_no_log.so without
// SetZRBasedLogFun). It records every call in order and plays the results
// a test scripts. Test-only: one test at a time drives it.
#pragma once

#include <cstdint>

namespace fake_base_enc {

constexpr int kMaxCalls = 256;
constexpr int kCallText = 64;
constexpr int kMaxUnits = 4;

struct Script {
  bool create_null = false;
  int32_t init_result = 0;
  int32_t open_result = 0;
  int32_t open_source_out = 7;    // what open leaves in the source value
  int32_t picture_alloc_result = 0;
  int32_t release_results[4] = {0, 0, 0, 0};  // one per release call, then 0
  // Each encode produces these unit types, the slice (1 or 5) last;
  // `encode_bytes` bytes are reported (0 or less: nothing came out).
  int32_t unit_types[kMaxUnits] = {7, 8, 6, 5};
  int32_t unit_count = 4;
  int32_t encode_bytes = 100;
  int32_t coded_type = 1;  // the output picture's type
};

// What the last extention_init saw in the parameter block.
struct BlockSeen {
  int32_t word_1200, word_1204, kp_switch, desktop;
  int32_t i_threads, i_bframe, i_keyint_max, b_cabac, me_range, mixed_refs, qp_max, rc_method;
  int32_t qp_constant;
  float rf_constant, rate_tolerance;
};

struct Record {
  int calls = 0;
  char call[kMaxCalls][kCallText];
  BlockSeen block;
  int32_t input_types[kMaxCalls];  // the input picture's type per encode
  int encodes = 0;
};

}  // namespace fake_base_enc

extern "C" {
typedef void (*FakeBaseEncScriptFn)(const fake_base_enc::Script* script);  // also clears the record
typedef const fake_base_enc::Record* (*FakeBaseEncRecordFn)();
}
