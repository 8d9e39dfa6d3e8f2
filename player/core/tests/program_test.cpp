// The program `replayer` itself under Xvfb and PulseAudio: a refused
// command line shows its message box and ends with 0; a start loads the
// recording feed from the program's folder and ends cleanly when its window
// is closed or it is asked to end by a signal; a start that fails (no
// cluster, or no such meeting on the demo cluster) says why in its message
// and ends with an error once that is closed; a second start hands its
// parameters to the running player, or says that it cannot; --help and a
// missing display are answered on the terminal.
// Windows are found and closed through X11 as a window manager would; the
// main window is left as test-output/replayer_main_window.png. The program
// runs as its test copy beside it whose waits last 0.4 of their length
// (replayer_scaled_program in player/core/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/resource.h>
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
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPainter>
#include <QSet>

#include "platform/process.h"
#include "platform/spawn.h"
#include "player/core/tests/demo_cluster.h"
#include "player/core/tests/media_probe.h"
#include "player/core/tests/player_screen.h"
#include "player/core/tests/test_support.h"
#include "storage/provider/tests/stub_server.h"

// After every other header: Xlib's macros (None, Bool) break C++ headers.
#include "player/core/tests/x11_windows.h"
#include "player/core/tests/x11_pointer.h"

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
    std::filesystem::remove_all(runtime_ + "-videos", ignored);
    std::filesystem::remove_all(runtime_ + "-config", ignored);
  }

  pid_t start(const std::vector<std::string>& arguments) {
    plat::Error error;
    const pid_t pid = plat::spawn_program(program_, arguments, "", error);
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
  // The feed's account, without which it gives up before it asks anybody.
  static void write_feed_account() {
    const std::string data_dir = getenv("REPLAYER_DATA_DIR");
    std::filesystem::create_directories(data_dir);
    {
      std::ofstream account(data_dir + "/rec_feed_account.cfg");
      account << "user=recsvc\npassword=pw\n";
    }
    std::filesystem::permissions(data_dir + "/rec_feed_account.cfg", std::filesystem::perms::owner_read |
                                                                        std::filesystem::perms::owner_write);
  }
  static std::string params_file() {
    std::ifstream file(std::string(getenv("REPLAYER_DATA_DIR")) + "/params_temp.txt");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The user's videos folder, where the export dialog proposes its file:
  // one of the test's, empty. Empty when it cannot be made.
  QString videos_folder() {
    const QString videos = QString::fromStdString(runtime_ + "-videos");
    const QString config = QString::fromStdString(runtime_ + "-config");
    if (!QDir().mkpath(videos) || !QDir().mkpath(config)) return {};
    {
      std::ofstream dirs((config + "/user-dirs.dirs").toStdString());
      dirs << "XDG_VIDEOS_DIR=\"" << videos.toStdString() << "\"\n";
    }
    setenv("XDG_CONFIG_HOME", config.toUtf8().constData(), 1);
    return videos;
  }

  std::string runtime_;
  Display* display_ = nullptr;
  std::string program_ = bin_dir() + "/replayer-intervals-0_4";  // what start() runs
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
  // It is known by its words: while the media set-up runs, the loading
  // overlay and its mask are shown first (other painted windows of the
  // program), and closing the program then ends it before the failure.
  std::string said;
  const Window message = wait_start_failure(pid, window, said);
  ASSERT_NE(message, 0u) << "no message; last seen: " << said;
  EXPECT_TRUE(eventually([&] {
    const QImage picture = window_picture(display_, message);
    return !picture.isNull() && colour_count(picture) >= 3;  // painted
  }));
  QImage picture;
  EXPECT_TRUE(eventually([&] {
    picture = window_picture(display_, window);
    return !picture.isNull() && colour_count(picture) >= 3;
  }));
  draw_over(display_, picture, window, message);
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
  process.start(QString::fromStdString(bin_dir() + "/replayer-intervals-0_4"), arguments);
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
    process.start(QString::fromStdString(bin_dir() + "/replayer-intervals-0_4"),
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

// The main window with `message` drawn over it, saved into the test's
// pictures as `name` for a person to see what the program showed.
void save_message_picture(Display* display, Window main, Window message, const char* name) {
  QImage picture = window_picture(display, main);
  if (picture.isNull()) return;
  draw_over(display, picture, main, message);
  QDir().mkpath(QStringLiteral(PLAYER_PICTURE_DIR));
  picture.save(QStringLiteral(PLAYER_PICTURE_DIR "/") + QString::fromUtf8(name));
}

// Regression: a start against a cluster whose ZooKeeper is down printed
// the ZooKeeper client's own lines on the terminal, 61 of them; they go to
// the log.
TEST_F(ProgramTest, AStartAgainstADownZooKeeperLeavesTheTerminalClean) {
  const StubServer zookeeper_down({"--body", bootstrap_naming(closed_address())});
  write_feed_account();
  QProcess process;
  process.start(QString::fromStdString(program_),
                {QString::fromStdString("V2.0/127.0.0.1:" + std::to_string(zookeeper_down.port()) + "/777"), "pw",
                 "uu", QString::fromStdString(closed_address())});
  ASSERT_TRUE(process.waitForStarted());
  const Window main = wait_window("777");
  ASSERT_NE(main, 0u);
  std::string said;
  const Window message = wait_start_failure(static_cast<pid_t>(process.processId()), main, said);
  ASSERT_NE(message, 0u);
  EXPECT_NE(said.find("无法连接位于"), std::string::npos) << said;
  save_message_picture(display_, main, message, "replayer_zookeeper_down.png");
  kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(60000));
  const QString printed = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
  EXPECT_FALSE(printed.contains("ZOO_")) << printed.toStdString();
  EXPECT_FALSE(printed.contains("zookeeper")) << printed.toStdString();
}

// Regression: the start was taken on the GUI thread: while the cluster was
// tried the window stayed black and deaf, and a SIGTERM 4 s into a 20 s
// wait ended the program 14.7 s later. Here the meta server keeps the
// request unanswered for the whole test (its wait stretched far beyond
// it): the window paints, and a signal or the window's close ends the
// program with 0, as at any other time before a failure.
TEST_F(ProgramTest, TheWindowPaintsAndEndsWhileTheClusterIsTried) {
  const StubServer stalled({"--mode", "stalled"});
  // Its waits 20 times their length: the cluster is tried for as long as
  // the test looks.
  program_ = bin_dir() + "/replayer-intervals-20";
  write_feed_account();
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

// The export dialog the program shows (400 x 200), or 0.
Window export_dialog(Display* display, pid_t pid, Window main) {
  for (Window shown : other_windows(display, pid, main)) {
    const WindowRect at = root_rect(display, shown);
    if (at.width == 400 && at.height == 200) return shown;
  }
  return 0;
}

// Presses the export button of the export dialog (the lowest, rightmost
// blue button; the path's chooser above it is blue too) once the dialog is
// shown; false when there is none.
bool press_export(Display* display, pid_t pid, Window main) {
  int x = -1, y = -1;
  Window dialog = 0;
  eventually([&] {
    x = y = -1;
    dialog = export_dialog(display, pid, main);
    const QImage picture = dialog != 0 ? window_picture(display, dialog) : QImage();
    for (int row = 0; row < picture.height(); ++row) {
      for (int column = picture.width() / 2; column < picture.width(); ++column) {
        if (near_colour(picture.pixel(column, row), 0x00, 0x7A, 0xFF) && (row > y || column > x)) {
          x = column;
          y = row;
        }
      }
    }
    // Until the dialog is painted whole only the chooser may be blue.
    return x >= 0 && y > picture.height() * 3 / 4;
  });
  if (x < 0 || y <= 150) return false;
  click(display, dialog, x - 30, y - 13);  // the button is 60 x 26; (x, y) is its lower right corner
  return true;
}

// The hidden part file an export writes beside its target, once it holds
// at least `bytes`; empty until then.
QString part_file(const QString& folder, qint64 bytes) {
  for (const QFileInfo& entry : QDir(folder).entryInfoList({".export-*.part"}, QDir::Files | QDir::Hidden)) {
    if (entry.size() >= bytes) return entry.filePath();
  }
  return {};
}

// The entries of `folder` with their sizes, for a failure's reader.
std::string listing(const QString& folder) {
  std::string text;
  for (const QFileInfo& entry : QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
    text += entry.fileName().toStdString() + " (" + std::to_string(entry.size()) + ") ";
  return text;
}

// The recording the export tests play: one camera, 40 s.
const std::map<std::string, std::string> kExportRecording{
    {"DEMO_PARTICIPANTS", "1"}, {"DEMO_DOCUMENT", "0"}, {"DEMO_DURATION_S", "40"}};

// Once the program plays (the bar moved: the recording's length is known,
// which the export dialog's range ends at), clicks the bar's export button
// until the dialog shows: it may take clicks only once playback has begun.
// False with the failure recorded when it does not.
bool open_export_dialog(Display* display, pid_t pid, Window main) {
  QImage playing;
  const bool plays = eventually([&] {
    playing = window_picture(display, main);
    return !playing.isNull() && colour_count(centre(playing)) >= 50 && played_share(playing) > 0;
  });
  EXPECT_TRUE(plays) << "not playing";
  if (!plays) return false;
  const Controls controls(playing);
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    click(display, main, controls.export_x(), controls.bar_y());
    for (int poll = 0; poll < 50 && !(shown = export_dialog(display, pid, main) != 0); ++poll)
      usleep(20 * 1000);  // a poll interval, not a synchronisation
  }
  EXPECT_TRUE(shown) << "the bar's export button shows no dialog";
  return shown;
}

// Regression: no test ended the program during an export. A SIGTERM while
// a range is written ends the program as closing its window does: with 0,
// the export finished into the target (a file that plays) and no part file
// left beside it. One while the replace question is open leaves the file in
// place with what it held; one after the replace was asked again finishes
// the export over it.
TEST_F(ProgramTest, SigtermDuringAnExportLeavesAWholeFileAndNoPart) {
  if (!PLAYS_IN_REAL_TIME) GTEST_SKIP() << "a sanitizer build does not play the recording in real time";
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR, kExportRecording);
  ASSERT_EQ(cluster.error(), "");
  const QString videos = videos_folder();
  ASSERT_FALSE(videos.isEmpty());
  const QByteArray earlier("earlier export");
  enum class Target { kNew, kExisting };
  enum class Ends { kFinished, kKept };
  struct Case {
    const char* shows;
    Target target;
    int presses;  // of the dialog's export button; the first onto an existing file asks
    Ends ends;
  } cases[] = {
      {"a new file, SIGTERM while the range is written", Target::kNew, 1, Ends::kFinished},
      {"an existing file, SIGTERM while the replace question is open", Target::kExisting, 1, Ends::kKept},
      {"an existing file replaced, SIGTERM while the range is written", Target::kExisting, 2, Ends::kFinished},
  };
  QString target;  // the dialog's proposal, learnt from the first case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    for (const QFileInfo& entry : QDir(videos).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
      QFile::remove(entry.filePath());
    if (c.target == Target::kExisting) {
      ASSERT_FALSE(target.isEmpty());
      QFile old(target);
      ASSERT_TRUE(old.open(QIODevice::WriteOnly));
      old.write(earlier);
    }
    const pid_t pid = start({cluster.url(), "demo", "export", cluster.meta()});
    const Window main = wait_window(cluster.url().substr(cluster.url().rfind('/') + 1));
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(open_export_dialog(display_, pid, main));
    for (int press = 1; press <= c.presses; ++press) {
      ASSERT_TRUE(press_export(display_, pid, main)) << "press " << press << ": no export dialog";
      // The first press onto an existing file asks; the second replaces it.
      if (c.target == Target::kNew || press > 1) break;
      Window question = 0;
      ASSERT_TRUE(eventually([&] {
        for (Window shown : other_windows(display_, pid, main))
          if (window_name(display_, shown).find("文件已存在") != std::string::npos) question = shown;
        return question != 0;
      })) << "press " << press << ": no replace question; shown:\n" << stacking_order(display_);
      // Closing the question shows the dialog again, its range kept.
      if (press < c.presses) close_window(display_, question);
    }
    if (c.ends == Ends::kFinished) {
      // Some pictures in the file: its header and a stretch of frames.
      ASSERT_TRUE(eventually([&] { return !part_file(videos, 64 << 10).isEmpty(); }))
          << "no part file grew in " << videos.toStdString() << ": " << listing(videos) << "; shown:\n"
          << stacking_order(display_);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);
    const QStringList left = QDir(videos).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1) << left.join(' ').toStdString() << ": one file, no part file";
    if (target.isEmpty()) target = videos + "/" + left.front();
    EXPECT_EQ(videos + "/" + left.front(), target);
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    if (c.ends == Ends::kKept) {
      EXPECT_EQ(file.readAll(), earlier);
    } else {
      EXPECT_NE(file.read(earlier.size()), earlier);
      EXPECT_TRUE(probe_streams(target).contains(QStringLiteral("codec_type=video"))) << probe_streams(target).toStdString();
    }
  }
}

// Regression: a file-size limit (RLIMIT_FSIZE) ended the player during an
// export with SIGXFSZ, no message and its part file left. The program is
// started under the limit with the signal's default action, as a shell's
// ulimit leaves it: the export ends with its reason, the player goes on
// and ends as usual, and no part file is left.
TEST_F(ProgramTest, AFileSizeLimitEndsTheExportWithItsReasonNotTheProgram) {
  if (!PLAYS_IN_REAL_TIME) GTEST_SKIP() << "a sanitizer build does not play the recording in real time";
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR, kExportRecording);
  ASSERT_EQ(cluster.error(), "");
  const QString videos = videos_folder();
  ASSERT_FALSE(videos.isEmpty());
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL) << "the program must meet the signal's default action";
  // The limit holds for the spawn only: the program inherits it, this
  // process writes nothing meanwhile. A second or so of the export.
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limit = before;
  limit.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const pid_t pid = start({cluster.url(), "demo", "export", cluster.meta()});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  ASSERT_GT(pid, 0);
  const Window main = wait_window(cluster.url().substr(cluster.url().rfind('/') + 1));
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(open_export_dialog(display_, pid, main));
  ASSERT_TRUE(press_export(display_, pid, main));
  // The export's outcome names the limit (the dialog's name carries it).
  std::string said;
  int status = 0;
  bool ended = false;
  EXPECT_TRUE(eventually([&] {
    for (Window shown : other_windows(display_, pid, main)) {
      const std::string name = window_name(display_, shown);
      if (name.find("视频导出失败") != std::string::npos) said = name;
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
    return !said.empty() || ended;
  })) << "no outcome; shown:\n" << stacking_order(display_);
  ASSERT_FALSE(ended) << "the program ended: status " << std::hex << status;
  EXPECT_NE(said.find("最大文件大小"), std::string::npos) << said;
  EXPECT_EQ(listing(videos), "") << "no part file is left";
  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0) << "the player went on after the failed export";
}

// Regression: a storage node that took connections and never answered
// kept the loading animation up for 62 s, then said "No data available".
// The node here is the cluster's storage service held stopped: the start
// ends with the message of a cluster that cannot be reached, and the
// program with 1 once it is closed.
TEST_F(ProgramTest, AStorageNodeThatNeverAnswersIsToldAsSuch) {
  DemoCluster cluster(SOURCE_DIR, BUILD_DIR,
                      {{"DEMO_PARTICIPANTS", "1"}, {"DEMO_DOCUMENT", "0"}, {"DEMO_DURATION_S", "4"}});
  ASSERT_EQ(cluster.error(), "");
  const pid_t node = cluster.pid_of("storage");
  ASSERT_GT(node, 0);
  ASSERT_EQ(kill(node, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }  // before the cluster's stop asks it to end
  } resume{node};
  const pid_t pid = start({cluster.url(), "demo", "hung", cluster.meta()});
  const Window main = wait_window(cluster.url().substr(cluster.url().rfind('/') + 1));
  ASSERT_NE(main, 0u);
  std::string said;
  const Window message = wait_start_failure(pid, main, said);
  ASSERT_NE(message, 0u) << said;
  const std::string address = cluster.url().substr(cluster.url().find('/') + 1);
  EXPECT_NE(said.find("无法连接位于 " + address.substr(0, address.find('/')) + " 的集群"), std::string::npos) << said;
  EXPECT_NE(said.find(cluster.url()), std::string::npos) << said;
  EXPECT_EQ(said.find("No data available"), std::string::npos) << said;
  save_message_picture(display_, main, message, "replayer_storage_node_silent.png");
  close_window(display_, message);
  EXPECT_EQ(wait_exit(pid), 1);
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
