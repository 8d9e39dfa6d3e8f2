// Test helper: opens the real logging library with every sub-type of every
// level enabled, writing its files into a private directory, and reads the
// records back from those files.
//
// The library starts a log host beside itself when none runs, and that host
// outlives the test. So the helper runs one of its own first, as its child,
// and ends it by pid when done: the library then finds a host running and
// starts none. Its datagrams go to the discard port, not to that host.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_sink.h"

extern char** environ;

struct LoggedRecord {
  char level;        // M, D, W or E
  std::string text;  // the caller's message
};

class LogCapture {
 public:
  LogCapture() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corekit_log_XXXXXX";
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "no temporary directory";
    dir_ = pattern;
    startHost();
    const std::string all = "18446744073709551615";
    std::ofstream(dir_ + "/Log.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LogConfig version=\"2.0\"><SubTypes/>"
        << "<Filter><LogSubType><ITEM count=\"1\" debug=\"" << all << "\" message=\"" << all << "\" warning=\""
        << all << "\" error=\"" << all << "\"/></LogSubType></Filter>"
        << "<LimitStrategy name=\"Discard\"><Discard max_queue_depth=\"100000\"/><Aggregation duration=\"2000\"/>"
        << "</LimitStrategy><LocalAddr><LocalIp>127.0.0.1</LocalIp><LocalPort>9</LocalPort></LocalAddr>"
        << "<LogWriterConfig><SaveLogToFile>true</SaveLogToFile></LogWriterConfig>"
        << "<LogFileInfo><LogNumber>20</LogNumber><FlushCount>1</FlushCount><FlushTime>1</FlushTime></LogFileInfo>"
        << "</LogConfig>\n";
    Log::open2(false, "", false, (dir_ + "/Log.xml").c_str(), dir_.c_str());
  }
  ~LogCapture() {
    close();
    if (host_ > 0) {
      kill(host_, SIGTERM);
      waitpid(host_, nullptr, 0);
    }
    if (host_output_ >= 0) ::close(host_output_);
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
    if (error) ADD_FAILURE() << "could not remove " << dir_ << ": " << error.message();
  }

  // Closes the log, which writes out every record still queued: records()
  // then holds everything logged before.
  void close() {
    if (closed_) return;
    Log::close();
    closed_ = true;
  }

  // Every record written so far, in file order.
  std::vector<LoggedRecord> records() const {
    std::vector<LoggedRecord> out;
    std::string folder = dir_ + "/LOG";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    std::vector<std::string> files;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') files.push_back(folder + "/" + entry->d_name);
    closedir(dir);
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      std::string all = text.str();
      size_t start = 0;
      for (size_t end; (end = all.find("$@$\n", start)) != std::string::npos; start = end + 4) {
        std::string line = all.substr(start, end - start);
        // "gMM-DD HH:MM:SS:mmm L program:pid:tid message"
        if (line.size() < 22) continue;
        size_t message = line.find(' ', 22);
        out.push_back({line[20], message == std::string::npos ? "" : line.substr(message + 1)});
      }
    }
    return out;
  }

  // The first record whose text contains `needle`; level 0 when none.
  LoggedRecord find(const std::string& needle) const {
    for (const LoggedRecord& record : records())
      if (record.text.find(needle) != std::string::npos) return record;
    return {0, ""};
  }

 private:
  // Starts bin/LogHost on a free port and waits until it listens.
  void startHost() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return ADD_FAILURE() << "no path of the test program";
    std::string program(exe, static_cast<std::size_t>(n));
    program = program.substr(0, program.find_last_of('/')) + "/../bin/LogHost";
    int output[2];
    if (pipe(output) != 0) return ADD_FAILURE() << "no pipe for the log host";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    char listen[] = "--listen", address[] = "127.0.0.1:0";
    char* argv[] = {program.data(), listen, address, nullptr};
    if (posix_spawn(&host_, program.c_str(), &actions, nullptr, argv, environ) != 0) host_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    host_output_ = output[0];
    if (host_ < 0) return ADD_FAILURE() << "cannot start " << program;
    // "LISTEN ip:port" once bound; a host that fails ends the pipe.
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(host_output_, &c, 1) == 1) line += c;
    if (line.rfind("LISTEN ", 0) != 0) ADD_FAILURE() << "the log host did not start: " << line;
  }

  std::string dir_;
  bool closed_ = false;
  pid_t host_ = -1;
  int host_output_ = -1;  // kept open: the host may still write to it
};
