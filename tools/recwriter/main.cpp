// recwriter: writes a recording for tests and the demo.
//
//   recwriter write --root DIR --big FILE.h264 [--small FILE.h264]
//             [--doc FILE.h264] [--aac FILE.aac] [--g711 FILE.ulaw]
//             [--seed N] [--participants 1-9] [--duration-s S]
//             [--meeting ID] [--version V2.0] [--max-data-mb MB]
//   recwriter import ...   (copies a recording tree into the cluster; needs
//                            the cluster's namespace provider, not yet here)
//
// Prints the recording directory on success; exit status 0, 1 on failure,
// 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/recwriter/recording_writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: recwriter write --root DIR --big FILE [--small FILE] [--doc FILE]\n"
               "                 [--aac FILE] [--g711 FILE] [--seed N] [--participants N]\n"
               "                 [--duration-s S] [--meeting ID] [--version V] [--max-data-mb MB]\n");
  return 2;
}

bool number(const char* text, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "import") {
    std::fprintf(stderr, "recwriter: import needs the cluster's namespace provider, which this "
                         "build does not have yet\n");
    return 1;
  }
  if (mode != "write") return usage();
  std::string root;
  recwriter::MediaPaths paths;
  recwriter::RecordingPlan plan;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long long n = 0;
    if (option == "--root") {
      root = value;
    } else if (option == "--big") {
      paths.big_h264 = value;
    } else if (option == "--small") {
      paths.small_h264 = value;
    } else if (option == "--doc") {
      paths.doc_h264 = value;
    } else if (option == "--aac") {
      paths.aac = value;
    } else if (option == "--g711") {
      paths.g711 = value;
    } else if (option == "--version") {
      plan.version = value;
    } else if (!number(value, n)) {
      return usage();
    } else if (option == "--seed") {
      plan.seed = n;
    } else if (option == "--participants" && n >= 1 && n <= 9) {
      plan.participants = static_cast<int>(n);
    } else if (option == "--duration-s" && n >= 1 && n <= 86400) {
      plan.duration_ms = static_cast<uint32_t>(n * 1000);
    } else if (option == "--meeting" && n <= 0x7fffffff) {
      plan.meeting_id = static_cast<int32_t>(n);
    } else if (option == "--max-data-mb" && n <= 4096) {
      plan.max_data_bytes = n << 20;
    } else {
      return usage();
    }
  }
  if (root.empty() || paths.big_h264.empty()) return usage();
  recwriter::MediaSources media;
  std::string error;
  recwriter::WrittenRecording written;
  if (!recwriter::load_media(paths, media, error) ||
      !recwriter::write_recording(root, plan, media, written, error)) {
    std::fprintf(stderr, "recwriter: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", written.directory.c_str());
  return 0;
}
