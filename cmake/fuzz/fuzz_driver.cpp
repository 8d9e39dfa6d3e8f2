// A stand-in for libFuzzer's main in GCC builds: runs LLVMFuzzerTestOneInput
// on every file of the corpus folders given, then on mutations of them
// (bit flips, byte changes, inserts, erasures, splices of two inputs) until
// -max_total_time seconds or -runs inputs have passed. The mutations
// follow a seed: -seed=N, else REPLAYER_FUZZ_SEED (the test script sets one
// per run), else a random one; it is printed before the first mutation, so
// a failure can be replayed with -seed=N. A crash or a
// sanitizer report ends the process, which fails the test; a clean run
// exits 0. Arguments follow libFuzzer's forms so one test command serves
// both builds; -close_fd_mask=1 sends the target's standard output to
// /dev/null (a target whose code under test prints a line per refused input
// would write megabytes a run), while the driver's own lines still go out. A corpus folder that is not there, or holds no file, fails
// the run: a target that silently runs on nothing tests nothing.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"

namespace {

using Input = std::vector<uint8_t>;

void run(const Input& input) {
  // A copy of exactly the input's size, so reads past its end are caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(input.empty() ? 1 : input.size()));
  if (!input.empty()) memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  free(copy);
}

// The files of `folder`; false when it is not a folder or holds none.
bool read_corpus(const std::filesystem::path& folder, std::vector<Input>& corpus) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  const size_t before = corpus.size();
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (!item.is_regular_file()) continue;
    std::ifstream file(item.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return !error && corpus.size() > before;
}

Input mutate(const std::vector<Input>& corpus, std::mt19937_64& random) {
  Input input = corpus[random() % corpus.size()];
  const int steps = 1 + static_cast<int>(random() % 8);
  for (int step = 0; step < steps; ++step) {
    switch (random() % 6) {
      case 0:  // flip a bit
        if (!input.empty()) input[random() % input.size()] ^= uint8_t(1u << (random() % 8));
        break;
      case 1:  // an interesting byte
        if (!input.empty()) {
          static const uint8_t values[] = {0, 1, 3, 0x7f, 0x80, 0xff, 0x67, 0x68, 0x40, 0x42};
          input[random() % input.size()] = values[random() % sizeof values];
        }
        break;
      case 2: {  // insert bytes
        size_t at = input.empty() ? 0 : random() % (input.size() + 1);
        size_t count = 1 + random() % 8;
        for (size_t i = 0; i < count; ++i) input.insert(input.begin() + at, uint8_t(random()));
        break;
      }
      case 3:  // erase bytes
        if (!input.empty()) {
          size_t at = random() % input.size();
          size_t count = std::min<size_t>(1 + random() % 16, input.size() - at);
          input.erase(input.begin() + at, input.begin() + at + count);
        }
        break;
      case 4: {  // splice with another input
        const Input& other = corpus[random() % corpus.size()];
        size_t keep = input.empty() ? 0 : random() % input.size();
        size_t from = other.empty() ? 0 : random() % other.size();
        input.resize(keep);
        input.insert(input.end(), other.begin() + from, other.end());
        break;
      }
      default:  // a start code somewhere
        if (input.size() >= 4) {
          size_t at = random() % (input.size() - 3);
          input[at] = input[at + 1] = 0;
          input[at + 2] = 1;
        }
        break;
    }
  }
  return input;
}

// Points standard output at /dev/null and returns a stream on the
// original one for the driver's lines (stdout when that fails).
FILE* silence_stdout() {
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  FILE* out = saved >= 0 ? fdopen(saved, "w") : nullptr;
  if (out == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    if (out != nullptr) fclose(out);
    else if (saved >= 0) close(saved);
    if (null >= 0) close(null);
    return stdout;
  }
  close(null);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long runs = -1;
  uint64_t seed = 0;
  bool seed_given = false;
  int close_mask = 0;
  std::vector<Input> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("-max_total_time=", 0) == 0) seconds = atof(arg.c_str() + 16);
    else if (arg.rfind("-runs=", 0) == 0) runs = atol(arg.c_str() + 6);
    else if (arg.rfind("-seed=", 0) == 0) seed = strtoull(arg.c_str() + 6, nullptr, 10), seed_given = true;
    else if (arg.rfind("-close_fd_mask=", 0) == 0) close_mask = atoi(arg.c_str() + 15);
    else if (arg[0] != '-' && !read_corpus(arg, corpus)) {
      fprintf(stderr, "fuzz driver: corpus folder %s is missing or empty\n", arg.c_str());
      return 2;
    }
  }
  FILE* out = close_mask & 1 ? silence_stdout() : stdout;
  const size_t from_files = corpus.size();
  if (const char* env = getenv("REPLAYER_FUZZ_SECONDS")) seconds = atof(env);
  corpus.push_back({});
  for (const Input& input : corpus) run(input);

  if (!seed_given) {
    const char* env = getenv("REPLAYER_FUZZ_SEED");
    seed = env && *env ? strtoull(env, nullptr, 10) : (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
  }
  fprintf(out, "fuzz driver: seed %llu (replay with -seed=%llu)\n", static_cast<unsigned long long>(seed),
          static_cast<unsigned long long>(seed));
  fflush(out);
  std::mt19937_64 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long done = 0;
  while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    for (int batch = 0; batch < 256 && (runs < 0 || done < runs); ++batch, ++done)
      run(mutate(corpus, random));
  }
  fprintf(out, "fuzz driver: %zu corpus inputs (%zu from files), %ld mutations, seed %llu\n", corpus.size(),
          from_files, done, static_cast<unsigned long long>(seed));
  fflush(out);
  if (out != stdout) {
    // The target's report is the driver's output, not the code's chatter.
    fflush(stdout);
    dup2(fileno(out), STDOUT_FILENO);
  }
  if (fuzz_report) fuzz_report();
  return 0;
}
