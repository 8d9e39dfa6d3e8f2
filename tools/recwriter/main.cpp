// recwriter: writes a recording for tests and the demo.
//
//   recwriter write --root DIR --big FILE.h264 [--big-size WxH] [--small FILE.h264]
//             [--small-size WxH]
//             [--doc FILE.kpu] [--aac FILE.aac] [--g711 FILE.ulaw]
//             [--seed N] [--participants 1-9] [--duration-s S]
//             [--meeting ID] [--version V2.0] [--max-data-mb MB]
//             [--whiteboard 0|1]   (0: no draw commands, neither annotations
//                                   nor the whiteboard)
//             [--picture-stamps 0|1]  (1: camera pictures carry their
//                                   record time as time stamp, else 0)
//             [--join-step-ms MS]  (later participants join on multiples
//                                   of MS, so that media repeating every MS
//                                   play the same events at the same times)
//             [--sound-gap-from-ms MS --sound-gap-ms MS]  (every
//                                   participant's sound stops that long
//                                   from then on, its pictures go on)
//             [--sender-offsets-ms MS,MS,...]  (each participant's own clock,
//                                   the one its sound and stamped pictures
//                                   are stamped in, that far from the
//                                   recorder's; negative: behind it)
//   recwriter write --cluster HOST:PORT [--account FILE] [--agent-config DIR]
//             --big FILE.h264 ... (the same recording options, no --root)
//   recwriter import --cluster HOST:PORT [--account FILE] [--agent-config DIR]
//             --root DIR --recording /V2.0/265/777
//
// Cluster mode writes the recording into a private temporary directory and
// copies it into the cluster (import copies a tree written elsewhere). It
// logs in with the recording service's account, the one the feed reads
// with: the protected account file of the data directory
// ("rec_feed_account.cfg", mode 0600), or the one --account names. The
// password is never taken from the command line.
//
// Prints the recording directory on success; exit status 0, 1 on failure,
// 2 on bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tcp_peer.h"
#include "recfeed/service_account.h"
#include "storage/common/sa_error.h"
#include "storage/provider/node_provider_api.h"
#include "tools/recwriter/cluster_import.h"
#include "tools/recwriter/recording_writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: recwriter write (--root DIR | --cluster HOST:PORT [--account FILE] [--agent-config DIR])\n"
               "                 --big FILE [--big-size WxH] [--small FILE] [--small-size WxH] [--doc FILE]\n"
               "                 [--aac FILE] [--g711 FILE] [--seed N] [--participants N]\n"
               "                 [--duration-s S] [--meeting ID] [--version V] [--max-data-mb MB]\n"
               "                 [--whiteboard 0|1] [--picture-stamps 0|1] [--join-step-ms MS]\n"
               "                 [--sender-offsets-ms MS,MS,...] [--sound-gap-from-ms MS --sound-gap-ms MS]\n"
               "       recwriter import --cluster HOST:PORT [--account FILE] [--agent-config DIR]\n"
               "                 --root DIR --recording /VERSION/N/MEETING\n");
  return 2;
}

struct ClusterTarget {
  std::string address;  // "host:port" of a meta server
  std::string account;  // account file; empty: the data directory's
  std::string agent_config;
};

// Logs in as the recording service, copies `directory` from `root` and logs
// out. 0, or 1 with the reason printed.
int import_into_cluster(const ClusterTarget& target, const std::string& root, const std::string& directory) {
  recfeed::ServiceAccount account;
  if (target.account.empty()) {
    account = recfeed::service_account();
  } else if (!recfeed::load_service_account(target.account, account)) {
    std::fprintf(stderr, "recwriter: account file %s refused (it must be this user's, mode 0600, with user= and "
                         "password= lines)\n", target.account.c_str());
    return 1;
  }
  const size_t colon = target.address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    std::fprintf(stderr, "recwriter: bad cluster address %s\n", target.address.c_str());
    return 1;
  }
  const std::string login =
      recfeed::make_login_text(target.address.substr(0, colon), target.address.substr(colon + 1), account);
  IVelFSAsynProvider* provider = nullptr;
  const int e = create_velfs_asyn_provider(login.c_str(), &provider,
                                           target.agent_config.empty() ? nullptr : target.agent_config.c_str());
  if (e != 0) {
    const char* text = sa_error_text(e);
    std::string host = target.address.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto port = static_cast<uint16_t>(std::strtoul(target.address.c_str() + colon + 1, nullptr, 10));
    const std::string holder = plat::foreign_server_at(host, port, 2000);
    std::fprintf(stderr, "recwriter: cannot log in to the cluster at %s as %s: %d %s%s%s\n", target.address.c_str(),
                 account.user.c_str(), e, text != nullptr ? text : "", holder.empty() ? "" : "; refused, ",
                 holder.c_str());
    return 1;
  }
  recwriter::ImportStats stats;
  std::string error;
  const bool ok = recwriter::import_recording(*provider, root, directory, stats, error);
  destroy_velfs_asyn_provider(provider);
  if (!ok) {
    std::fprintf(stderr, "recwriter: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "recwriter: copied %llu files (%llu bytes) into the cluster\n",
               static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.bytes));
  return 0;
}

int import_main(int argc, char** argv) {
  ClusterTarget target;
  std::string root, directory;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (option == "--cluster") {
      target.address = value;
    } else if (option == "--account") {
      target.account = value;
    } else if (option == "--agent-config") {
      target.agent_config = value;
    } else if (option == "--root") {
      root = value;
    } else if (option == "--recording") {
      directory = value;
    } else {
      return usage();
    }
  }
  if (target.address.empty() || root.empty() || directory.empty()) return usage();
  const int r = import_into_cluster(target, root, directory);
  if (r == 0) std::printf("%s\n", directory.c_str());
  return r;
}

bool number(const char* text, unsigned long long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

// "WxH", each side 16 to 4096 pixels.
bool picture_size(const char* text, recwriter::PictureSize& out) {
  const char* x = std::strchr(text, 'x');
  if (x == nullptr) return false;
  const std::string width(text, x);
  unsigned long long w = 0, h = 0;
  if (!number(width.c_str(), w) || !number(x + 1, h) || w < 16 || w > 4096 || h < 16 || h > 4096) return false;
  out = {static_cast<int>(w), static_cast<int>(h)};
  return true;
}

// "MS,MS,...": signed milliseconds, one to nine of them (the writer
// checks their range).
bool offsets(const char* text, std::vector<int64_t>& out) {
  out.clear();
  for (const char* at = text;;) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(at, &end, 10);
    if (errno != 0 || end == at || (*end != ',' && *end != '\0') || out.size() == 9) return false;
    out.push_back(value);
    if (*end == '\0') return true;
    at = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  if (mode == "import") return import_main(argc, argv);
  if (mode != "write") return usage();
  std::string root;
  ClusterTarget target;
  recwriter::MediaPaths paths;
  recwriter::RecordingPlan plan;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long long n = 0;
    if (option == "--root") {
      root = value;
    } else if (option == "--cluster") {
      target.address = value;
    } else if (option == "--account") {
      target.account = value;
    } else if (option == "--agent-config") {
      target.agent_config = value;
    } else if (option == "--big") {
      paths.big_h264 = value;
    } else if (option == "--big-size") {
      if (!picture_size(value, paths.big_size)) return usage();
    } else if (option == "--small") {
      paths.small_h264 = value;
    } else if (option == "--small-size") {
      if (!picture_size(value, paths.small_size)) return usage();
    } else if (option == "--doc") {
      paths.doc_units = value;
    } else if (option == "--aac") {
      paths.aac = value;
    } else if (option == "--g711") {
      paths.g711 = value;
    } else if (option == "--version") {
      plan.version = value;
    } else if (option == "--sender-offsets-ms") {
      if (!offsets(value, plan.sender_offsets_ms)) return usage();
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
    } else if (option == "--whiteboard" && n <= 1) {
      plan.whiteboard = n == 1;
    } else if (option == "--picture-stamps" && n <= 1) {
      plan.picture_stamps = n == 1 ? recwriter::RecordingPlan::PictureStamps::record_time
                                   : recwriter::RecordingPlan::PictureStamps::zero;
    } else if (option == "--join-step-ms" && n <= 3600000) {
      plan.join_step_ms = static_cast<uint32_t>(n);
    } else if (option == "--sound-gap-from-ms" && n <= 86400000) {
      plan.sound_gap_from_ms = static_cast<uint32_t>(n);
    } else if (option == "--sound-gap-ms" && n <= 86400000) {
      plan.sound_gap_ms = static_cast<uint32_t>(n);
    } else if (option == "--max-data-mb" && n <= 4096) {
      plan.max_data_bytes = n << 20;
    } else {
      return usage();
    }
  }
  const bool cluster = !target.address.empty();
  if (root.empty() == !cluster || paths.big_h264.empty()) return usage();
  std::string temporary;
  if (cluster) {
    std::string pattern = (std::filesystem::temp_directory_path() / "recwriter-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "recwriter: cannot make a temporary directory: %s\n", std::strerror(errno));
      return 1;
    }
    temporary = root = pattern;
  }
  recwriter::MediaSources media;
  std::string error;
  recwriter::WrittenRecording written;
  int result = 0;
  if (!recwriter::load_media(paths, media, error) ||
      !recwriter::write_recording(root, plan, media, written, error)) {
    std::fprintf(stderr, "recwriter: %s\n", error.c_str());
    result = 1;
  } else if (cluster) {
    result = import_into_cluster(target, root, written.directory);
  }
  if (!temporary.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temporary, ignored);
  }
  if (result == 0) std::printf("%s\n", written.directory.c_str());
  return result;
}
