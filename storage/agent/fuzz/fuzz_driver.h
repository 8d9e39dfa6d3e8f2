// A bounded mutation loop that drives a libFuzzer-style target under GCC
// (where libFuzzer is not available): each target defines
// LLVMFuzzerTestOneInput and `fuzz_seeds()`, links fuzz_driver.cpp, and runs
// as a CTest test. Arguments: [iterations] [seed]; it stops after the
// iterations or about a minute, whichever comes first. Built with clang the
// same target links against libFuzzer instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Starting inputs of the target (well-formed messages).
std::vector<std::vector<uint8_t>> fuzz_seeds();
