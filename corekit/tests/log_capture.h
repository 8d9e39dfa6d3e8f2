// Test helper: opens the real logging library with every sub-type of every
// level enabled, writing its files into a private directory, and reads the
// records back from those files.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log_sink.h"

struct LoggedRecord {
  char level;        // M, D, W or E
  std::string text;  // the caller's message
};

class LogCapture {
 public:
  LogCapture() {
    char pattern[] = "/tmp/corekit_log_XXXXXX";
    if (!mkdtemp(pattern)) ADD_FAILURE() << "no temporary directory";
    dir_ = pattern;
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
    Log::close();
    std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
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
  std::string dir_;
};
