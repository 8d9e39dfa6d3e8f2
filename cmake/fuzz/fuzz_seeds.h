// The hooks the GCC fuzz driver (fuzz_driver.cpp) offers targets built with
// replayer_fuzz_target. Their inputs come only from the corpus folder, as in
// libFuzzer builds.
#pragma once

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A target may define fuzz_report() to print, at the end of a GCC driver
// run, which of its rules the inputs reached (counts per outcome).
__attribute__((weak)) void fuzz_report();
