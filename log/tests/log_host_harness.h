// Test helpers: a LogHost process driven through its standard streams and
// a small "Log.xml" writer.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/tests/test_support.h"
#include "platform/process.h"

extern char** environ;

namespace log_test {

inline std::string bin_dir() {
  std::string exe = plat::executable_path();
  return exe.substr(0, exe.find_last_of('/')) + "/../bin";
}

using gm_test::wait_until;

// A program started with its standard input and output on pipes: lines
// are written to it and read from it. Ended (SIGTERM, or `end_signal`) and
// waited for when dropped, unless finish() waited for it already.
class PipedChild {
 public:
  PipedChild() = default;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  ~PipedChild() {
    if (pid_ > 0) {
      kill(pid_, end_signal_);
      waitpid(pid_, nullptr, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  // Starts `arguments` (the program first); false when it cannot be.
  bool start(std::vector<std::string> arguments, int end_signal = SIGTERM) {
    end_signal_ = end_signal;
    int in[2], out[2];
    if (pipe(in) != 0) return false;
    if (pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int result = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (result != 0) pid_ = -1;
    return result == 0;
  }

  void command(const std::string& line) {
    std::string text = line + "\n";
    ssize_t n = ::write(to_, text.data(), text.size());
    (void)n;
  }

  // The next output line, skipping none; false on a hang or end.
  bool next_line(std::string& line, int seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{from_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[8192];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The first line that starts with `prefix` and contains `text`; lines
  // before it are passed over. Empty on a hang or end.
  std::string expect(const std::string& prefix, const std::string& text = "") {
    std::string line;
    while (next_line(line))
      if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos) return line;
    return {};
  }

  // Waits for the program to end: its exit status, -1 on a signal.
  int finish() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int end_signal_ = SIGTERM;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// LogHost on a free loopback port, driven through its standard streams.
class HostProcess : public PipedChild {
 public:
  HostProcess() {
    std::string line;
    if (start({bin_dir() + "/LogHost", "--listen", "127.0.0.1:0"}) && next_line(line) &&
        line.rfind("LISTEN 127.0.0.1:", 0) == 0)
      port_ = std::stoi(line.substr(17));
  }

  int port() const { return port_; }

 private:
  int port_ = 0;
};

struct LogXml {
  std::string items = R"(<ITEM count="1" debug="255" message="255" warning="255" error="255"/>)";
  std::string strategy = "Aggregation";
  int port = 63333;
  bool save = true;
  int number = 10;
  int flush_count = 1;
  int flush_time = 1;

  std::string text() const {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LogConfig version=\"2.0\"><SubTypes/>"
           "<Filter><LogSubType>" + items + "</LogSubType></Filter>"
           "<LimitStrategy name=\"" + strategy +
           "\"><Discard max_queue_depth=\"1000\"/><Aggregation duration=\"100000\"/></LimitStrategy>"
           "<LocalAddr><LocalIp>127.0.0.1</LocalIp><LocalPort>" + std::to_string(port) +
           "</LocalPort></LocalAddr><LogWriterConfig><SaveLogToFile>" + (save ? "true" : "false") +
           "</SaveLogToFile></LogWriterConfig><LogFileInfo><LogNumber>" + std::to_string(number) +
           "</LogNumber><FlushCount>" + std::to_string(flush_count) + "</FlushCount><FlushTime>" +
           std::to_string(flush_time) + "</FlushTime></LogFileInfo></LogConfig>\n";
  }
  void write(const std::string& path) const { std::ofstream(path) << text(); }
};

}  // namespace log_test
