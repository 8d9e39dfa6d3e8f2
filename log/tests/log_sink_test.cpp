// log_sink through its exports, against the real LogHost on loopback.
#include "log/log_sink.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "log/tests/log_host_harness.h"
#include "platform/process.h"

namespace {

using namespace log_test;

// The writer's intervals (1 s registration, 2 s watcher) at 1/20 for the
// whole run, set before the library's first use.
[[maybe_unused]] const bool kScaled = (gm::testing::set_interval_scale(0.05), true);

constexpr int64_t kSub = 0x10;           // in word 1 of every level (mask 255)
constexpr uint64_t kSync = 1ull << 62;   // toggled by sync() in word 4

std::string program_name() {
  std::string exe = plat::executable_path();
  return exe.substr(exe.find_last_of('/') + 1);
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const std::string& path) {
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  return content.str();
}

// A loopback UDP port that was free a moment ago.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_path_ = temp_ / "Log.xml";
    log_dir_ = temp_ / "logs";
  }
  void TearDown() override {
    while (opened_-- > 0) Log::close();
  }

  void open() {
    Log::open2(false, "-mXAezte", false, config_path_.c_str(), log_dir_.c_str());
    ++opened_;
  }
  void close() {
    Log::close();
    --opened_;
  }

  // Opens against `host` and waits for the first registration.
  std::string open_with_host(HostProcess& host, LogXml xml = {}) {
    xml.port = host.port();
    xml.write(config_path_);
    xml_ = xml;
    open();
    return host.expect("REG");
  }

  // Every host command before this call has been taken once it returns:
  // the receive thread handles datagrams in order, and this one flips a mask.
  void sync(HostProcess& host) {
    sync_on_ = !sync_on_;
    std::ostringstream filter;
    filter << "filter 1 2 3 4";
    for (int level = 0; level < 4; ++level)
      for (int w = 0; w < 4; ++w) {
        uint64_t mask = w == 0 ? 255 : 0;
        if (level == 0 && w == 3 && sync_on_) mask |= kSync;
        filter << " " << mask;
      }
    host.command(filter.str());
    bool want = sync_on_;
    ASSERT_TRUE(wait_until([&] { return Log::isThisSubTypeOpen(int64_t(kSync), LOGTYPE_MESSAGE, 4) == want; }));
  }

  std::string log_file(int number = 1) {
    return log_dir_ + "/LOG/" + program_name() + "_" + std::to_string(plat::process_id()) + "__" +
           std::to_string(number) + ".txt";
  }

  gm_test::TempDir temp_;
  std::string config_path_, log_dir_;
  int opened_ = 0;
  bool sync_on_ = false;
  LogXml xml_;
};

TEST_F(LogSinkTest, NothingPassesBeforeOpenOrAfterAFailedOne) {
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_ERROR, 1));
  Log::close();  // a close without an open is ignored
  Log::writeError(kSub, 1, "dropped");
  open();  // no Log.xml yet: fails
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_ERROR, 1));
  close();

  HostProcess host;
  ASSERT_GT(host.port(), 0);
  std::string reg = open_with_host(host);  // the count is back at 0: reads again
  ASSERT_FALSE(reg.empty());
  EXPECT_TRUE(Log::isThisSubTypeOpen(kSub, LOGTYPE_ERROR, 1));
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_ERROR, 2));
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE(5), 1));
  EXPECT_FALSE(Log::isThisSubTypeOpen(0x100, LOGTYPE_ERROR, 1));
  close();
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_ERROR, 1));
}

TEST_F(LogSinkTest, RegistrationsCarryNameAndFilter) {
  HostProcess host;
  LogXml xml;
  xml.items = R"(<ITEM count="1" debug="1" message="2" warning="3" error="4"/>)"
              R"(<ITEM count="2" debug="5" message="6" warning="7" error="18446744073709551615"/>)";
  std::string reg = open_with_host(host, xml);
  std::string name = program_name();
  std::string expected = " " + name + "(" + std::to_string(plat::process_id()) + ") head=1,2,0,0 masks=" +
                         "2,6,0,0,1,5,0,0,3,7,0,0,4,18446744073709551615,0,0";
  EXPECT_NE(reg.find(expected), std::string::npos) << reg;
  EXPECT_FALSE(host.expect("REG", expected).empty());  // and again
}

TEST_F(LogSinkTest, RecordsReachHostAndFile) {
  HostProcess host;
  open_with_host(host);
  Log::writeWarning(kSub, 3, "value %d", 42);
  std::string rec = host.expect("REC", "value 42");
  ASSERT_FALSE(rec.empty());
  std::string tail = " M ";  // not this one: a warning
  EXPECT_NE(rec.find(" level=2 sub=16 src=3 "), std::string::npos) << rec;
  std::string needle = " W " + program_name() + ":" + std::to_string(plat::process_id()) + ":";
  EXPECT_NE(rec.find(needle), std::string::npos) << rec;
  std::size_t len = std::stoul(rec.substr(rec.find(" len=") + 5));
  std::size_t size = std::stoul(rec.substr(rec.find(" size=") + 6));
  EXPECT_EQ(size, 35 + len);
  EXPECT_NE(rec.find("line=g"), std::string::npos);
  EXPECT_NE(rec.find("value 42$@$\\n"), std::string::npos);

  log_msg(kSub, 3, "100%s %n plain");  // a text, never a format
  EXPECT_FALSE(host.expect("REC", "100%s %n plain$@$").empty());

  Log::writeErrorEx(kSub, 3, 0, "word 0");
  Log::writeErrorEx(kSub, 3, 5, "word 5");
  Log::writeMessageEx(kSub, 3, 1, "word 1");
  EXPECT_FALSE(host.expect("REC", "word 1").empty());

  // xlog folds repeats process-wide: a text of its own for every run.
  static int run = 0;
  xlog(7, kSub, "MOD", "fn", "/src/dir/file.cpp", 12, "x=1 run %d", ++run);
  std::string xrec = host.expect("REC", "MOD:file.cpp:12:fn->");
  EXPECT_NE(xrec.find(" level=1 "), std::string::npos) << xrec;  // level 7 is an error
  EXPECT_NE(xrec.find(" src=0 "), std::string::npos) << xrec;

  close();
  std::string file = read_file(log_file());
  EXPECT_NE(file.find("value 42$@$\n"), std::string::npos);
  EXPECT_EQ(file.find("word 0"), std::string::npos);
  EXPECT_EQ(file.find("word 5"), std::string::npos);
  EXPECT_NE(file.find("x=1 run " + std::to_string(run) + "$@$\n"), std::string::npos);
  EXPECT_FALSE(host.expect("REC", "kind=4").empty());  // the exit notice
}

TEST_F(LogSinkTest, HostCommandsTakeEffect) {
  HostProcess host;
  open_with_host(host);

  host.command("off");
  sync(host);
  Log::writeMessage(kSub, 1, "while off");
  // The switch is read when the writer sends, just before it writes the file:
  // once the record is in the file, turning sending on again cannot reach it.
  ASSERT_TRUE(wait_until([&] { return read_file(log_file()).find("while off") != std::string::npos; }));
  host.command("on");
  sync(host);
  Log::writeMessage(kSub, 1, "while on");
  std::string rec = host.expect("REC");
  EXPECT_NE(rec.find("while on"), std::string::npos) << "a record sent while off: " << rec;

  host.command("ids 5#");
  sync(host);
  Log::writeMessage(kSub, 1, "source 1");
  xlog(1, kSub, "M", "f", "f.cpp", 1, "from xlog");
  Log::writeMessage(kSub, 5, "source 5");
  rec = host.expect("REC");
  EXPECT_NE(rec.find("source 5"), std::string::npos) << rec;
  host.command("ids 0#5#");
  sync(host);
  Log::writeMessage(kSub, 1, "all again");
  EXPECT_NE(host.expect("REC").find("all again"), std::string::npos);

  // The host's filter is written into Log.xml and read back from there.
  EXPECT_NE(read_file(config_path_).find("count=\"4\""), std::string::npos);
}

TEST_F(LogSinkTest, DatagramsFromElsewhereAndGarbledOnesChangeNothing) {
  HostProcess host;
  std::string reg = open_with_host(host);
  // REG 127.0.0.1:PORT ...
  int sink_port = std::stoi(reg.substr(reg.find(':') + 1));

  int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(sink_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char off[] = {1, 11, 0, 0, 0};
  sendto(other, off, sizeof off, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(other);

  host.command("raw 010b00");    // 3 bytes
  host.command("raw ");          // empty
  host.command("raw 0101000000010000");  // a filter cut short
  host.command("raw 01050000000509");    // texts running past the end
  sync(host);
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_MESSAGE, 2));
  Log::writeMessage(kSub, 1, "still sending");
  EXPECT_NE(host.expect("REC").find("still sending"), std::string::npos);
}

TEST_F(LogSinkTest, TwoOpensOneCloseKeepRunningAndTheLastCloseDrains) {
  HostProcess host;
  LogXml xml;
  xml.flush_count = 100;
  xml.flush_time = 3600;
  open_with_host(host, xml);
  open();
  close();
  Log::writeMessage(kSub, 1, "after one close");
  EXPECT_FALSE(host.expect("REC", "after one close").empty());
  for (int i = 0; i < 1000; ++i) Log::writeDebug(kSub, 1, "bulk %04d", i);
  close();
  std::string file = read_file(log_file());
  std::size_t lines = std::count(file.begin(), file.end(), '\n');
  EXPECT_EQ(lines, 1001u);
  EXPECT_NE(file.find("bulk 0999$@$\n"), std::string::npos);
}

TEST_F(LogSinkTest, WatcherRereadsAChangedFile) {
  HostProcess host;
  LogXml xml = {};
  open_with_host(host, xml);
  ASSERT_FALSE(Log::isThisSubTypeOpen(0x100, LOGTYPE_ERROR, 3));
  xml.items += R"(<ITEM count="3" error="256"/>)";
  xml.port = host.port();
  xml.write(config_path_);
  // A time in another second than the one the writer keeps.
  struct stat status {};
  stat(config_path_.c_str(), &status);
  utimbuf times{status.st_atime, status.st_mtime + 3600};
  utime(config_path_.c_str(), &times);
  EXPECT_TRUE(wait_until([] { return Log::isThisSubTypeOpen(0x100, LOGTYPE_ERROR, 3); }));
}

TEST_F(LogSinkTest, SetAndResumeFilterWords) {
  HostProcess host;
  open_with_host(host);
  LogFilter filter{};
  filter.head[0] = 3;
  filter.masks[LOGTYPE_DEBUG - 1][2] = 0x8;
  Log::setNewLogFilter(&filter);
  EXPECT_TRUE(Log::isThisSubTypeOpen(0x8, LOGTYPE_DEBUG, 3));
  Log::resumePreLogFilter();  // word 3 had no ITEM: nothing kept to restore
  EXPECT_TRUE(Log::isThisSubTypeOpen(0x8, LOGTYPE_DEBUG, 3));
  filter.head[0] = 1;
  filter.masks[LOGTYPE_DEBUG - 1][0] = 0x1;
  Log::setNewLogFilter(&filter);
  EXPECT_FALSE(Log::isThisSubTypeOpen(kSub, LOGTYPE_DEBUG, 1));
  Log::resumePreLogFilter();
  EXPECT_TRUE(Log::isThisSubTypeOpen(kSub, LOGTYPE_DEBUG, 1));
  // No filter, and a filter naming a word past the fourth, change nothing
  // (the mask of word 1 in `filter` would close kSub if it were taken).
  Log::setNewLogFilter(nullptr);
  EXPECT_TRUE(Log::isThisSubTypeOpen(kSub, LOGTYPE_DEBUG, 1));
  EXPECT_TRUE(Log::isThisSubTypeOpen(0x8, LOGTYPE_DEBUG, 3));
  for (uint8_t word : {uint8_t(0), uint8_t(5)}) {
    filter.head[0] = word;
    Log::setNewLogFilter(&filter);
    EXPECT_TRUE(Log::isThisSubTypeOpen(kSub, LOGTYPE_DEBUG, 1)) << "word " << int(word);
    EXPECT_TRUE(Log::isThisSubTypeOpen(0x8, LOGTYPE_DEBUG, 3)) << "word " << int(word);
  }
}

TEST_F(LogSinkTest, FilesRotateAtOneMebibyteAndKeepLogNumber) {
  HostProcess host;
  LogXml xml;
  xml.number = 2;
  xml.save = true;
  open_with_host(host, xml);
  std::string text(900, 'r');
  for (int i = 0; i < 3500; ++i) Log::writeDebug(kSub, 1, "%s", text.c_str());
  close();
  std::vector<std::string> names = files_in(log_dir_ + "/LOG");
  ASSERT_EQ(names.size(), 2u);
  std::string prefix = program_name() + "_" + std::to_string(plat::process_id()) + "__";
  EXPECT_EQ(names[0], prefix + "3.txt");
  EXPECT_EQ(names[1], prefix + "4.txt");
  for (const auto& name : names) {
    struct stat status {};
    stat((log_dir_ + "/LOG/" + name).c_str(), &status);
    EXPECT_LE(status.st_size, 1048576);
  }
}

// Pids of the processes that run `program`.
std::vector<pid_t> running(const std::string& program) {
  std::vector<pid_t> found;
  for (const std::string& entry : files_in("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    char target[4096];
    ssize_t n = readlink(("/proc/" + entry + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n) == program) found.push_back(std::stoi(entry));
  }
  return found;
}

// A copy of the probe program in a folder of its own, beside a copy of
// liblog_sink.so and, when asked, of LogHost: the host it starts is found
// by its path, apart from hosts that other tests started from bin/.
class ProbeRun : public PipedChild {
 public:
  ProbeRun(const std::string& folder, bool with_host) : folder_(folder) {
    namespace fs = std::filesystem;
    fs::create_directories(folder_);
    fs::path tests = fs::path(plat::executable_path()).parent_path();
    fs::copy_file(fs::path(bin_dir()) / "liblog_sink.so", folder_ + "/liblog_sink.so");
    if (with_host) fs::copy_file(fs::path(bin_dir()) / "LogHost", folder_ + "/LogHost");
    fs::copy_file(tests / "log_host_spawn_probe", folder_ + "/log_host_spawn_probe");
  }
  ~ProbeRun() {
    // A host it started outlives it (it is detached): end it by its path.
    std::error_code missing;
    std::string host = std::filesystem::canonical(folder_ + "/LogHost", missing).string();
    if (!missing)
      for (pid_t found : running(host)) kill(found, SIGTERM);
  }

  bool start(const std::string& mode, const std::string& config, const std::string& logs) {
    return PipedChild::start({folder_ + "/log_host_spawn_probe", mode, config, logs}, SIGKILL);
  }

  std::string host_path() const { return std::filesystem::canonical(folder_ + "/LogHost").string(); }

 private:
  std::string folder_;
};

// Children of `parent` that have ended and wait to be reaped.
std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const std::string& entry : files_in("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file("/proc/" + entry + "/stat");
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == parent)
      found.push_back(std::stoi(entry));
  }
  return found;
}

TEST_F(LogSinkTest, HostProgramIsStartedWhenNoneRuns) {
  ProbeRun probe(temp_ / "own", true);
  LogXml xml;
  // A port nobody serves: a fixed one may be held by a host that another
  // run on this machine left behind, and the new host could not bind it.
  xml.port = free_udp_port();
  xml.write(config_path_);
  ASSERT_TRUE(probe.start("once", config_path_, log_dir_));
  ASSERT_EQ(probe.finish(), 0);

  std::vector<pid_t> hosts;
  wait_until([&] { return !(hosts = running(probe.host_path())).empty(); });
  std::string args = hosts.empty() ? "" : read_file("/proc/" + std::to_string(hosts[0]) + "/cmdline");
  std::replace(args.begin(), args.end(), '\0', ' ');
  for (pid_t host : hosts) kill(host, SIGTERM);
  ASSERT_EQ(hosts.size(), 1u) << "LogHost was not started, or more than once";
  EXPECT_NE(args.find(" -mXAezte --listen 127.0.0.1:" + std::to_string(xml.port) + " "), std::string::npos) << args;
}

// A started host ends on SIGTERM even when the program that started it
// ignores and blocks the ending signals: the host would otherwise inherit
// them and outlive every session.
TEST_F(LogSinkTest, StartedHostEndsOnSigtermWhateverItsStarterIgnores) {
  for (const char* mode : {"once", "once-deaf"}) {
    SCOPED_TRACE(mode);
    ProbeRun probe(temp_ / (std::string("own-") + mode), true);
    LogXml xml;
    xml.port = 0;  // any free port: the host binds it and runs
    xml.write(config_path_);
    ASSERT_TRUE(probe.start(mode, config_path_, log_dir_));
    ASSERT_EQ(probe.finish(), 0);
    std::vector<pid_t> hosts;
    ASSERT_TRUE(wait_until([&] { return !(hosts = running(probe.host_path())).empty(); }));
    for (pid_t host : hosts) kill(host, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return running(probe.host_path()).empty(); })) << "the host ignored SIGTERM";
  }
}

// The writer keeps no child behind: a host that ends is not left a zombie of
// the writer's process, and a host that runs is seen running by the next
// open, which starts no second one.
TEST_F(LogSinkTest, StartedHostLeavesNoZombieAndIsNotStartedTwice) {
  // Orphans (the detached host) come to this process, which reaps them.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ProbeRun probe(temp_ / "own", true);
  LogXml xml;
  xml.port = 0;  // any free port: the host binds it and runs
  xml.write(config_path_);
  ASSERT_TRUE(probe.start("hold", config_path_, log_dir_));
  ASSERT_EQ(probe.expect("opened"), "opened");

  std::vector<pid_t> hosts;
  ASSERT_TRUE(wait_until([&] { return !(hosts = running(probe.host_path())).empty(); }));
  EXPECT_EQ(hosts.size(), 1u) << "open, close, open started a second host";
  EXPECT_TRUE(zombies_of(probe.pid()).empty());

  for (pid_t host : hosts) kill(host, SIGTERM);
  // Ended: gone, or a zombie of whichever process is its parent.
  ASSERT_TRUE(wait_until([&] {
    for (pid_t host : hosts) {
      std::string stat = read_file("/proc/" + std::to_string(host) + "/stat");
      std::size_t close_paren = stat.rfind(')');
      if (close_paren != std::string::npos && stat[close_paren + 2] != 'Z') return false;
    }
    return true;
  }));
  EXPECT_TRUE(zombies_of(probe.pid()).empty()) << "the ended host is a zombie of the writer's process";
  for (pid_t host : hosts) waitpid(host, nullptr, WNOHANG);  // ours, as the subreaper
  probe.command("done");
  EXPECT_EQ(probe.finish(), 0);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// What the writer does when the system refuses it something for good (the
// probe takes the call away before it opens the log).
TEST_F(LogSinkTest, RefusedSocketOrThreads) {
  struct Case {
    const char* mode;
    const char* finding;    // the probe's line that starts so
    const char* must_hold;  // is in that line
    const char* must_lack;  // is not (empty: nothing)
    const char* why;
  };
  const Case cases[] = {
      {"no-socket", "threads:", "log-writer", "log-receive",
       "without a socket the open goes on, but no receive thread runs (it would fail at once, for ever)"},
      {"no-threads", "sockets=", "sockets=0 open=0", "",
       "without its threads the open fails, records do not pass, and the socket it made is closed"},
  };
  LogXml xml;
  xml.write(config_path_);
  for (const Case& c : cases) {
    ProbeRun probe(temp_ / c.mode, false);
    ASSERT_TRUE(probe.start(c.mode, config_path_, log_dir_));
    std::string finding = probe.expect(c.finding);
    EXPECT_EQ(probe.finish(), 0) << c.mode;
    EXPECT_NE(finding.find(c.must_hold), std::string::npos) << c.why << ": " << finding;
    if (*c.must_lack) {
      EXPECT_EQ(finding.find(c.must_lack), std::string::npos) << c.why << ": " << finding;
    }
  }
}

// A receive that fails for the socket's own sake (here: shut down under the
// writer) ends the receive thread instead of failing again at once, for ever;
// the rest of the writer goes on.
TEST_F(LogSinkTest, ReceiveThreadEndsWhenItsSocketFails) {
  HostProcess host;
  ASSERT_GT(host.port(), 0);
  open_with_host(host);
  int udp = -1;
  for (const std::string& fd : files_in("/proc/self/fd")) {
    char target[256] = {};
    int number = std::stoi(fd);
    if (readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1) <= 0) continue;
    int type = 0;
    socklen_t size = sizeof type;
    if (std::strncmp(target, "socket:", 7) == 0 && getsockopt(number, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
        type == SOCK_DGRAM)
      udp = number;
  }
  ASSERT_GE(udp, 0);
  // An unconnected datagram socket answers ENOTCONN but is shut down all
  // the same.
  ::shutdown(udp, SHUT_RD);
  EXPECT_TRUE(wait_until([] {
    for (const std::string& task : files_in("/proc/self/task"))
      if (read_file("/proc/self/task/" + task + "/comm") == "log-receive\n") return false;
    return true;
  })) << "the receive thread still runs";
  Log::writeMessage(kSub, 1, "still sending");
  EXPECT_NE(host.expect("REC", "still sending"), "");
}

}  // namespace
