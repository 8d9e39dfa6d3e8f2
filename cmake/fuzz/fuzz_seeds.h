// Fuzz targets built with replayer_fuzz_target may define fuzz_seeds() to
// add well-formed inputs made in code to the corpus read from disk; the GCC
// driver runs them before mutating. (libFuzzer builds use the corpus folder
// only.)
#pragma once

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

__attribute__((weak)) std::vector<std::vector<uint8_t>> fuzz_seeds();

// A target may define fuzz_report() to print, at the end of a GCC driver
// run, which of its rules the inputs reached (counts per outcome).
__attribute__((weak)) void fuzz_report();
