// The program `replayer` itself under Xvfb and PulseAudio: a refused
// command line shows its message box and ends with 0; a start loads the
// recording feed from the program's folder and ends cleanly when its window
// is closed or it is asked to end by a signal; a start that fails (no
// cluster, or no such meeting on the demo cluster) says why in its message
// and ends with an error once that is closed; a second start hands its
// parameters to the running player, or says that it cannot; --help and a
// missing display are answered on the terminal.
// Windows are found and closed through X11 as a window manager would; the
// main window is left as test-output/replayer_main_window.png.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPainter>
#include <QSet>

#include "platform/process.h"
#include "platform/spawn.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/test_support.h"
#include "storage/provider/tests/stub_server.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/x11_windows.h"

namespace {

using namespace player_test;

// A loopback address where nothing listens (a port the system handed out
// and took back): the meeting-title request fails at once.
std::string closed_address() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  EXPECT_NE(port, 0);
  return "127.0.0.1:" + std::to_string(port);
}

// A loopback port that takes connections and never says a word (the
// system completes them; nobody accepts); closed with the object.
class SilentPort {
 public:
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd_, 64) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    EXPECT_FALSE(address_.empty());
  }
  ~SilentPort() {
    if (fd_ >= 0) close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

// A meta server's bootstrap answer naming `zookeeper` as the cluster's one
// ZooKeeper server.
std::string bootstrap_naming(const std::string& zookeeper) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return R"({"meta_node_list":[")" + zookeeper + R"("],"ip_mapping_list":[],"server_time":")" +
         std::to_string(now.count()) + R"("})";
}

// The program's windows go away while the test looks at them or closes
// them; Xlib's default handler would end the test on such an error.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the run's TMPDIR: the end check of another run on the machine
    // removes the entries of ours it finds in /tmp, and the instance lock
    // and hand-over segment of a player under test with them.
    const char* tmp = getenv("TMPDIR");
    runtime_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/replayer-program-test-" +
               std::to_string(getpid());
    setenv("REPLAYER_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("REPLAYER_DATA_DIR", (runtime_ + "-data").c_str(), 1);
    setenv("REPLAYER_INTERVAL_SCALE", "0.4", 1);
    full_leak_stacks_for_programs();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    XSetErrorHandler(ignore_x_error);
  }
  void TearDown() override {
    started_.clear();  // a test that stopped early leaves no player running
    if (display_ != nullptr) XCloseDisplay(display_);
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
    std::filesystem::remove_all(runtime_ + "-data", ignored);
  }

  pid_t start(const std::vector<std::string>& arguments) {
    plat::Error error;
    const pid_t pid = plat::spawn_program(bin_dir() + "/replayer", arguments, "", error);
    EXPECT_GT(pid, 0) << error.message;
    if (pid > 0) started_.push_back(std::make_unique<player_test::EndAtExit>(pid));
    return pid;
  }
  Window wait_window(const std::string& name) {
    Window found = 0;
    eventually([&] { return (found = find_window(display_, DefaultRootWindow(display_), name)) != 0; });
    return found;
  }
  // Closes the program's main window as a user would (its messages first)
  // until it ends; the exit status, or -1 when it did not end.
  int close_and_wait(pid_t pid, Window main) {
    int status = 0;
    const bool ended = eventually([&] {
      if (waitpid(pid, &status, WNOHANG) == pid) return true;
      for (Window other : other_windows(display_, pid, main)) close_window(display_, other);
      close_window(display_, main);
      return false;
    });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The message of a failed start that `pid` shows over `main` once it is
  // shown (the dialog's window name carries its text), or 0.
  Window wait_start_failure(pid_t pid, Window main, std::string& text) {
    Window message = 0;
    eventually([&] {
      for (Window shown : other_windows(display_, pid, main)) {
        text = window_name(display_, shown);
        if (text.find("录像") != std::string::npos) {
          message = shown;
          return true;
        }
      }
      return false;
    });
    return message;
  }
  // The exit status, or -1 when the program did not end.
  int wait_exit(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool maps_file(pid_t pid, const std::string& path) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(path) != std::string::npos;
  }
  static std::string params_file() {
    std::ifstream file(std::string(getenv("REPLAYER_DATA_DIR")) + "/params_temp.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  std::string runtime_;
  Display* display_ = nullptr;
  std::vector<std::unique_ptr<player_test::EndAtExit>> started_;
};

TEST_F(ProgramTest, RefusedCommandLineShowsTheBoxAndEndsWithZero) {
  const std::string before = params_file();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"two", "arguments"}, std::vector<std::string>{"scheme:only&four&parts&here"}}) {
    const pid_t pid = start(arguments);
    const Window box = wait_window("错误提示");
    ASSERT_NE(box, 0u);
    close_window(display_, box);
    EXPECT_EQ(wait_exit(pid), 0);
  }
  EXPECT_EQ(params_file(), before);  // nothing written
}

TEST_F(ProgramTest, LoadsTheFeedFromItsFolderAndEndsCleanly) {
  const std::string service = closed_address();
  const pid_t pid = start({"V2.0/127.0.0.1:1/123", "pw", "uu", service});
  const Window window = wait_window("123");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(eventually([&] { return maps_file(pid, bin_dir() + "/rec_feed_2.0.so"); }));
  EXPECT_EQ(params_file(), "V2.0/127.0.0.1:1/123 pw uu " + service + "\n");
  struct stat st {};
  ASSERT_EQ(stat((std::string(getenv("REPLAYER_DATA_DIR")) + "/params_temp.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without a cluster the feed cannot open the recording: its message is
  // shown over the frame with its title bar, central area and bottom bar.
  Window message = 0;
  EXPECT_TRUE(eventually([&] {
    const std::vector<Window> shown = other_windows(display_, pid, window);
    if (shown.empty()) return false;
    message = shown.front();
    const QImage picture = window_picture(display_, message);
    return !picture.isNull() && colour_count(picture) >= 3;  // painted
  }));
  QImage picture;
  EXPECT_TRUE(eventually([&] {
    picture = window_picture(display_, window);
    return !picture.isNull() && colour_count(picture) >= 3;
  }));
  if (message != 0) draw_over(display_, picture, window, message);
  EXPECT_GE(picture.width(), 1000);
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  EXPECT_TRUE(picture.save(QStringLiteral(PLAYER_PICTURE_DIR "/replayer_main_window.png")));
  // Closing the message of the failed start ends the program with 1.
  EXPECT_EQ(close_and_wait(pid, window), 1);
}

// Regression: a cluster that refused or a meeting it did not have left an
// empty window, or a bare system text, and the program then ended with 0.
// The message is read from the dialog the program shows (its window name
// carries the text it shows); closing it ends the program with an error.
TEST_F(ProgramTest, AFailedStartSaysWhatFailedAndEndsWithAnErrorCode) {
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", "1"}, {"DEMO_DOCUMENT", "0"}, {"DEMO_DURATION_S", "4"}});
  ASSERT_EQ(cluster.error(), "");
  const std::string cluster_address = cluster.url().substr(0, cluster.url().rfind('/') + 1);
  const std::string unknown_meeting = cluster_address + "12345678";
  // Meta servers on loopback that keep the request unanswered, or that
  // name a ZooKeeper which is down or takes the connection and says nothing.
  const StubServer stalled({"--mode", "stalled"});
  const SilentPort silent;
  const StubServer zookeeper_down({"--body", bootstrap_naming(closed_address())});
  const StubServer zookeeper_silent({"--body", bootstrap_naming(silent.address())});
  const auto recording_at = [](const std::string& address) { return "V2.0/" + address + "/777"; };
  const auto unreachable = [&](const std::string& address) {
    return std::vector<std::string>{"无法连接位于 " + address + " 的集群", recording_at(address)};
  };
  const std::string nobody_listens = closed_address();
  const std::string unknown_host = "nosuchhost.invalid:" + nobody_listens.substr(nobody_listens.find(':') + 1);
  const auto at = [](const StubServer& server) { return "127.0.0.1:" + std::to_string(server.port()); };
  struct Case {
    const char* shows;
    std::string url;
    std::vector<std::string> says;
  } cases[] = {
      {"a cluster address where nothing listens", recording_at(nobody_listens), unreachable(nobody_listens)},
      // These read the storage stack's "Connection timed out", and a
      // ZooKeeper that was down was told only after about 20 s.
      {"a cluster host name nobody knows", recording_at(unknown_host), unreachable(unknown_host)},
      {"a meta server that never answers", recording_at(at(stalled)), unreachable(at(stalled))},
      {"a cluster whose ZooKeeper is down", recording_at(at(zookeeper_down)), unreachable(at(zookeeper_down))},
      {"a cluster whose ZooKeeper never answers", recording_at(at(zookeeper_silent)),
       unreachable(at(zookeeper_silent))},
      {"a meeting the cluster does not have", unknown_meeting, {"集群中找不到这个录像", unknown_meeting}},
  };
  for (const Case& c : cases) {
    const pid_t pid = start({c.url, "pw", "uu", closed_address()});
    const Window main = wait_window(c.url.substr(c.url.rfind('/') + 1));
    ASSERT_NE(main, 0u) << c.shows;
    std::string said;
    const Window message = wait_start_failure(pid, main, said);
    ASSERT_NE(message, 0u) << c.shows << ": no message; last seen: " << said;
    for (const std::string& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << c.shows << ": " << said;
    EXPECT_EQ(said.find("timed out"), std::string::npos) << c.shows << ": " << said;
    // Regression: without a window manager the message ended up under the
    // main window, which the activation raised after it.
    EXPECT_TRUE(eventually([&] { return stacked_above(display_, message, main); }))
        << c.shows << ": message " << message << ", main " << main << "; shown, bottom up:\n"
        << stacking_order(display_);
    close_window(display_, message);
    EXPECT_EQ(wait_exit(pid), 1) << c.shows;
  }
}

TEST_F(ProgramTest, SecondStartHandsItsParametersOver) {
  const std::string service = closed_address();
  const pid_t first = start({"V2.0/127.0.0.1:1/123", "pw", "uu", service});
  ASSERT_NE(wait_window("123"), 0u);
  // A password with a blank is handed over too (it was dropped).
  const pid_t second = start({"V2.0/127.0.0.1:1/456", "p 2", "u2", service});
  EXPECT_EQ(wait_exit(second), 0);
  // The first player restarted with the new recording.
  const Window renamed = wait_window("456");
  ASSERT_NE(renamed, 0u);
  // The file keeps the blank percent-encoded.
  EXPECT_TRUE(eventually([&] { return params_file() == "V2.0/127.0.0.1:1/456 p%202 u2 " + service + "\n"; }));
  // Without a cluster the new recording cannot be played either.
  std::string said;
  EXPECT_NE(wait_start_failure(first, renamed, said), 0u);
  EXPECT_NE(said.find("V2.0/127.0.0.1:1/456"), std::string::npos) << said;
  EXPECT_EQ(close_and_wait(first, renamed), 1);
}

// Runs the program to its end with `environment` changed as given (an
// empty value removes the variable); its exit code and what it printed.
struct Ran {
  int code = -1;
  QString out, err;
};
Ran run_program(const QStringList& arguments, const std::vector<std::pair<QString, QString>>& environment) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : environment) {
    if (value.isEmpty()) {
      env.remove(name);
    } else {
      env.insert(name, value);
    }
  }
  process.setProcessEnvironment(env);
  process.start(QString::fromStdString(bin_dir() + "/replayer"), arguments);
  Ran ran;
  if (!process.waitForFinished(60000)) {
    process.kill();
    process.waitForFinished();
    return ran;
  }
  ran.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  ran.out = QString::fromUtf8(process.readAllStandardOutput());
  ran.err = QString::fromUtf8(process.readAllStandardError());
  return ran;
}

// Regression: without a display the GUI library aborted with a hint about
// reinstalling; --help opened the refusal box.
TEST_F(ProgramTest, TheTerminalGetsTheUsageAndTheMissingDisplay) {
  struct Case {
    const char* shows;
    QStringList arguments;
    std::vector<std::pair<QString, QString>> environment;
    int code;
    QString out_has, err_has;
  } cases[] = {
      {"--help", {"--help"}, {}, 0, "Usage: replayer", ""},
      {"-h without a display", {"-h"}, {{"DISPLAY", ""}}, 0, "Usage: replayer", ""},
      {"no DISPLAY", {"V2.0/127.0.0.1:1/1", "p", "u", "127.0.0.1:1"}, {{"DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}}, 1, "",
       "replayer: no display"},
      {"a display nobody serves", {"V2.0/127.0.0.1:1/1", "p", "u", "127.0.0.1:1"},
       {{"DISPLAY", ":4093"}, {"QT_QPA_PLATFORM", ""}}, 1, "", "cannot open the display \":4093\""},
      // It aborted (134) and left a crash report in the program's folder.
      {"a display platform that is not installed", {"V2.0/127.0.0.1:1/1", "p", "u", "127.0.0.1:1"},
       {{"QT_QPA_PLATFORM", "nosuchplatform"}}, 1, "", "\"nosuchplatform\" that QT_QPA_PLATFORM names"},
  };
  for (const Case& c : cases) {
    const Ran ran = run_program(c.arguments, c.environment);
    EXPECT_EQ(ran.code, c.code) << c.shows << ": " << ran.err.toStdString();
    if (!c.out_has.isEmpty()) {
      EXPECT_TRUE(ran.out.contains(c.out_has)) << c.shows << ": " << ran.out.toStdString();
    }
    if (!c.err_has.isEmpty()) {
      EXPECT_TRUE(ran.err.contains(c.err_has)) << c.shows << ": " << ran.err.toStdString();
      EXPECT_EQ(ran.err.count('\n'), 1) << c.shows << ": one line: " << ran.err.toStdString();
    }
  }
}

// Regression: a logout or a service manager's SIGTERM ended the player
// without stopping playback (an export was left without its index); it
// now ends as a closed window does: here, with the start-failure message
// open, with 1 as closing the message does (it ended with 0). A normal
// start prints nothing about its log settings or its crash handler on the
// terminal.
TEST_F(ProgramTest, SigtermEndsThePlayerAsClosingItDoes) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    QProcess process;
    process.start(QString::fromStdString(bin_dir() + "/replayer"),
                  {"V2.0/127.0.0.1:1/123", "pw", "uu", QString::fromStdString(closed_address())});
    ASSERT_TRUE(process.waitForStarted());
    const Window main = wait_window("123");
    ASSERT_NE(main, 0u);
    std::string said;
    ASSERT_NE(wait_start_failure(static_cast<pid_t>(process.processId()), main, said), 0u);
    kill(static_cast<pid_t>(process.processId()), signal_number);
    ASSERT_TRUE(process.waitForFinished(60000));
    const QString printed = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "signal " << signal_number << ": " << printed.toStdString();
    EXPECT_EQ(process.exitCode(), 1) << "signal " << signal_number << ": " << printed.toStdString();
    EXPECT_FALSE(printed.contains("Log.xml")) << printed.toStdString();
    EXPECT_FALSE(printed.contains("CCrashProcCtrl")) << printed.toStdString();
  }
}

// Regression: the start was taken on the GUI thread: while the cluster was
// tried the window stayed black and deaf, and a SIGTERM 4 s into a 20 s
// wait ended the program 14.7 s later. Here the meta server keeps the
// request unanswered for the whole test (its wait stretched far beyond
// it): the window paints, and a signal or the window's close ends the
// program with 0, as at any other time before a failure.
TEST_F(ProgramTest, TheWindowPaintsAndEndsWhileTheClusterIsTried) {
  const StubServer stalled({"--mode", "stalled"});
  setenv("REPLAYER_INTERVAL_SCALE", "20", 1);
  // The feed's account, without which it gives up before it asks anybody.
  const std::string data_dir = getenv("REPLAYER_DATA_DIR");
  std::filesystem::create_directories(data_dir);
  {
    std::ofstream account(data_dir + "/rec_feed_account.cfg");
    account << "user=recsvc\npassword=pw\n";
  }
  std::filesystem::permissions(data_dir + "/rec_feed_account.cfg", std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write);
  const std::string url = "V2.0/127.0.0.1:" + std::to_string(stalled.port()) + "/777";
  struct Case {
    const char* shows;
    std::function<void(pid_t, Window)> end;
  } cases[] = {
      {"SIGTERM", [](pid_t pid, Window) { kill(pid, SIGTERM); }},
      {"the window closed", [&](pid_t, Window main) { close_window(display_, main); }},
  };
  for (const Case& c : cases) {
    const pid_t pid = start({url, "pw", "uu", closed_address()});
    const Window main = wait_window("777");
    ASSERT_NE(main, 0u) << c.shows;
    bool painted = false;
    std::string said;
    eventually([&] {
      said.clear();
      for (Window shown : other_windows(display_, pid, main)) said += window_name(display_, shown);
      if (said.find("录像") != std::string::npos) return true;  // the start has ended
      const QImage picture = window_picture(display_, main);
      return painted = !picture.isNull() && colour_count(picture) >= 3;
    });
    ASSERT_TRUE(painted) << c.shows << ": not painted while the start waited; said: " << said;
    c.end(pid, main);
    EXPECT_EQ(wait_exit(pid), 0) << c.shows;
  }
}

// Regression: a second start whose parameters could not be handed over,
// or that met a stalled first player, showed nothing and ended with 0 after
// five seconds.
TEST_F(ProgramTest, ASecondStartThatCannotHandOverSaysSo) {
  const std::string service = closed_address();
  const pid_t first = start({"V2.0/127.0.0.1:1/123", "pw", "uu", service});
  const Window main = wait_window("123");
  ASSERT_NE(main, 0u);
  struct Case {
    const char* shows;
    std::string url;
    bool stall_first;
  } cases[] = {
      {"longer than the hand-over takes", "V2.0/127.0.0.1:1/" + std::string(300, '9'), false},
      {"a first player that does not answer", "V2.0/127.0.0.1:1/456", true},
  };
  for (const Case& c : cases) {
    if (c.stall_first) kill(first, SIGSTOP);
    const pid_t second = start({c.url, "p2", "u2", service});
    const Window box = wait_window("错误提示");
    ASSERT_NE(box, 0u) << c.shows;
    close_window(display_, box);
    EXPECT_EQ(wait_exit(second), 1) << c.shows;
    if (c.stall_first) kill(first, SIGCONT);
  }
  // Without a cluster the first player's start failed.
  std::string said;
  EXPECT_NE(wait_start_failure(first, main, said), 0u);
  EXPECT_EQ(close_and_wait(first, main), 1);
}

}  // namespace
