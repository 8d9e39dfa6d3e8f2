/*
 * Runs a fuzz target without a fuzzing engine: main feeds it the unchanged seeds, then randomly
 * altered copies until the iteration count or the deadline is reached. One generator drives both
 * the choice of seed and mutate, so the second argument selects the whole random sequence. No
 * coverage is measured and altered inputs are not kept; each round starts again from a seed.
 */
#include "storage/agent/fuzz/fuzz_driver.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// Values that lengths and counts of the wire protocol break on.
constexpr uint32_t kInteresting[] = {0, 1, 31, 32, 128, 129, 130, 258, 259, 260, 512, 0xFFFF, 1048576, 1048577,
                                     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};

void mutate(std::vector<uint8_t>& d, std::mt19937& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    const size_t size = d.size();
    switch (rng() % 6) {
      case 0:
        if (size) d[rng() % size] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (size) d[rng() % size] = static_cast<uint8_t>(rng());
        break;
      case 2:
        if (size >= 4) {
          const uint32_t v = kInteresting[rng() % (sizeof(kInteresting) / sizeof(kInteresting[0]))];
          // With size 10 the offset runs from 0 to 6, so the four bytes end at 10 at the latest.
          std::memcpy(d.data() + rng() % (size - 3), &v, 4);
        }
        break;
      case 3:
        if (size) d.resize(rng() % size);  // cut
        break;
      case 4:
        d.insert(d.begin() + static_cast<long>(size ? rng() % size : 0), 1 + rng() % 16, static_cast<uint8_t>(rng()));
        break;
      case 5:
        if (size > 1) {
          const size_t at = rng() % size;
          // Removes 1 to 8 bytes, clipped at the end: size 10 with at 8 loses at most 2.
          d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(std::min(size, at + 1 + rng() % 8)));
        }
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which leaves only the seeds to run.
  const long iterations = argc > 1 ? std::atol(argv[1]) : 100000;
  std::mt19937 rng(argc > 2 ? static_cast<unsigned>(std::atol(argv[2])) : 20240611u);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto seeds = fuzz_seeds();
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  long done = 0;
  for (; done < iterations && std::chrono::steady_clock::now() < deadline; ++done) {
    std::vector<uint8_t> input = seeds[rng() % seeds.size()];
    mutate(input, rng);
    // An exact-size heap copy, so a sanitizer sees every read past the end.
    auto* exact = static_cast<uint8_t*>(std::malloc(input.size() ? input.size() : 1));
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!input.empty()) std::memcpy(exact, input.data(), input.size());
    LLVMFuzzerTestOneInput(exact, input.size());
    std::free(exact);
  }
  std::printf("%ld inputs from %zu seeds\n", done, seeds.size());
  return 0;
}
