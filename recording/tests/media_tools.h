// Running ffmpeg and ffprobe from the media tests: programs started with
// an argument vector (never a shell), waited for by pid, ended by pid.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/spawn.h"

namespace mediatools {

// Waits for `pid` at most `seconds`; ends it (by its pid) when it runs on.
// true when it exited with status 0 by itself.
inline bool WaitExit(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// One ffprobe stream: key=value fields.
using Stream = std::map<std::string, std::string>;

// The streams of `file` as ffprobe reads them, decoding every frame.
inline std::vector<Stream> Probe(const std::string& file, const std::string& outPath) {
  plat::Error error;
  pid_t pid = plat::spawn_program("/usr/bin/ffprobe",
                                  {"-v", "error", "-count_frames", "-show_entries",
                                   "stream=codec_name,codec_type,width,height,sample_rate,channels,nb_frames,"
                                   "nb_read_frames,duration",
                                   "-of", "default=nw=0", "-o", outPath, file},
                                  "", error);
  std::vector<Stream> streams;
  if (pid < 0 || !WaitExit(pid, 120)) return streams;
  std::ifstream in(outPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "[STREAM]") streams.emplace_back();
    auto eq = line.find('=');
    if (eq != std::string::npos && !streams.empty()) streams.back()[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return streams;
}

inline const Stream* Find(const std::vector<Stream>& streams, const char* type) {
  for (const auto& s : streams)
    if (s.count("codec_type") && s.at("codec_type") == type) return &s;
  return nullptr;
}

// A loopback TCP port that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace mediatools
