/*
 * Runs the framework's init and release against temporary directories and checks return codes,
 * global state and the text of the trace log. A table covers single inits with differing records
 * and files, and separate tests cover sequences such as a second init, a retry after failure and a
 * release before init. The framework's state belongs to the whole process, so tests begin with
 * ResetFramework, and those that leave it initialised end with it too.
 */
#include "avcore/core/framework.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "avcore/core/plugin_loader.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/tests/fake_stream.h"
#include "avcore/testing/temp_dir.h"
#include "avcore/tracelog/trace_log.h"

using namespace avcore;

namespace {

using avtest::count_of;
using avtest::read_logs;
using avtest::TempDir;

// Init only needs a non-null callback here; nothing checks what is reported.
void Report(int, const char*) {}

// One run of AvCoreInit in fresh directories: the configuration directory,
// the log directory and the host program's directory.
struct Dirs {
  // Three separate directories let a test see which one a file was read from or a log written to.
  TempDir config;
  TempDir log;
  TempDir program;
};

AvCoreInitParam Param(const std::string& config, const std::string& log) {
  // The record starts zeroed and snprintf terminates each path, so a case changes only the field
  // it is about.
  AvCoreInitParam param{};
  std::snprintf(param.RozidovConfigPath, sizeof(param.RozidovConfigPath), "%s", config.c_str());
  std::snprintf(param.TraceLogPath, sizeof(param.TraceLogPath), "%s", log.c_str());
  param.reportFunCallBack = &Report;
  return param;
}

// One row of the table: prepare changes the directories or the record before init, and check looks
// at the state after it. Either may be null and is then skipped.
struct InitCase {
  const char* name;
  // Prepares the directories and may change the record.
  std::function<void(Dirs&, AvCoreInitParam&)> prepare;
  // The exact return value expected from InitFramework.
  int result;
  std::vector<std::string> logged;      // lines (or parts) that must be in the log
  std::vector<std::string> not_logged;  // ... and that must not
  std::function<void(const Dirs&)> check;
};

void ResetFramework() {
  // Release alone is not relied on to restore settings: the plug-in directory and the switches are
  // put back by hand, or one case's files would colour the next.
  ReleaseFramework();
  avcore::SetConfiguredPluginDirectory("");
  FrameworkSwitches& s = Switches();
  // These are the values the table expects when a key is missing, for example 1 for renderVideo.
  s.enableAEC = 1, s.enableCNG = 0, s.renderAudio = 1, s.renderVideo = 1, s.isPlayer = 0;
}

TEST(AvCoreInit, Cases) {
  const std::string fakes = AVCORE_TEST_PLUGIN_BASE;
  const InitCase cases[] = {
      {"a plain start",
       nullptr, 0,
       {"[AvCore] : AvCoreInit Success!", "AvCore.txt路径不存在", "does not exist"},
       {"g_desktopPath"},
       [](const Dirs&) { EXPECT_TRUE(FrameworkInitialised()); }},
      {"an empty configuration directory",
       [](Dirs&, AvCoreInitParam& p) { p.RozidovConfigPath[0] = '\0'; }, -10001, {}, {}, nullptr},
      {"an empty log directory",
       [](Dirs&, AvCoreInitParam& p) { p.TraceLogPath[0] = '\0'; }, -10001, {}, {}, nullptr},
      {"a configuration directory of 256 characters",
       [](Dirs&, AvCoreInitParam& p) { std::memset(p.RozidovConfigPath, 'a', 256); }, -10001, {}, {}, nullptr},
      {"a log directory of 256 characters",
       [](Dirs&, AvCoreInitParam& p) { std::memset(p.TraceLogPath, 'a', 256); }, -10001, {}, {}, nullptr},
      {"no report callback",
       [](Dirs&, AvCoreInitParam& p) { p.reportFunCallBack = nullptr; }, -10001,
       {"[AvCore] : AvCoreInit Invalid reportFunCallBack"}, {"AvCoreInit Success"},
       [](const Dirs&) { EXPECT_FALSE(FrameworkInitialised()); }},
      {"one trailing separator of the log directory is dropped",
       [](Dirs& d, AvCoreInitParam& p) {
         // Two separators are written so that the check can tell dropping one from dropping all:
         // "dir//" must become "dir/".
         std::snprintf(p.TraceLogPath, sizeof(p.TraceLogPath), "%s//", d.log.path().c_str());
       },
       0, {}, {},
       [](const Dirs& d) { EXPECT_EQ(LogDirectory(), d.log.path() + "/"); }},
      {"AvCore.txt names the plug-in directory, without its trailing separator",
       [fakes](Dirs& d, AvCoreInitParam&) { d.config.write("AvCore.txt", fakes + "/"); }, 0,
       {"AvCore路径 : " + fakes + "\n", "[AvCore] : g_desktopPath:" + fakes + "/plugin/DeskGrab.so",
        "[AvCore] : g_desktopHandle LoadLibrary  Success!"},
       {}, [fakes](const Dirs&) { EXPECT_EQ(avcore::ConfiguredPluginDirectory(), fakes); }},
      {"a line end after the directory in AvCore.txt is not part of it",
       [fakes](Dirs& d, AvCoreInitParam&) { d.config.write("AvCore.txt", fakes + "/\r\n"); }, 0,
       {"[AvCore] : g_desktopHandle LoadLibrary  Success!"}, {},
       [fakes](const Dirs&) { EXPECT_EQ(avcore::ConfiguredPluginDirectory(), fakes); }},
      {"an AvCore.txt of 256 bytes is ignored",
       [](Dirs& d, AvCoreInitParam&) { d.config.write("AvCore.txt", std::string(256, 'x')); }, 0,
       {"AvCore.txt is 256 bytes or longer"}, {"g_desktopPath"},
       [](const Dirs&) { EXPECT_EQ(avcore::ConfiguredPluginDirectory(), ""); }},
      {"AvCorecfg.ini switches",
       [](Dirs& d, AvCoreInitParam&) {
         // Each switch takes another path: 5 is a number other than 0 or 1, abc is no number,
         // IsPlayer has an empty value, and the video section lacks its key altogether.
         d.program.write("AvCorecfg.ini",
                         "[AudioConfig]\nIsEnableAEC=5\nIsEnableCNG=1\nIsRenderAudio=abc\n"
                         "[VideoConfig]\n[AvCoreConfig]\nIsPlayer=\n");
       },
       0,
       {"exist", "Get aec flag from file : 1", "Get cng flag from file : 1", "Get audio render flag from file : 0",
        "Get video render flag from file : 1", "Get IsPlayer flag from file : 0"},
       {},
       [](const Dirs&) {
         FrameworkSwitches& s = Switches();
         // The file says 5, but the switch holds 1: a non-zero number is reduced to on.
         EXPECT_EQ(s.enableAEC, 1);
         EXPECT_EQ(s.enableCNG, 1);
         EXPECT_EQ(s.renderAudio, 0);  // not a digit
         EXPECT_EQ(s.renderVideo, 1);  // missing key: its default
         EXPECT_EQ(s.isPlayer, 0);     // empty value: 0, not the default
       }},
  };

  for (const InitCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetFramework();
    // Created anew for each case, so the log directory holds only this case's lines and no
    // configuration file is left from an earlier one.
    Dirs dirs;
    AvCoreInitParam param = Param(dirs.config.path(), dirs.log.path());
    if (c.prepare) c.prepare(dirs, param);
    EXPECT_EQ(InitFramework(&param, InitEnvironment{dirs.program.path()}), c.result);
    // Runs before the reset below, which would clear the state being checked.
    if (c.check) c.check(dirs);
    // Read while the framework may still be initialised, so expected lines must already be in the
    // file without a release to close it.
    std::string logs = read_logs(dirs.log.path());
    for (const std::string& line : c.logged) {
      EXPECT_NE(logs.find(line), std::string::npos) << line;
    }
    for (const std::string& line : c.not_logged) {
      EXPECT_EQ(logs.find(line), std::string::npos) << line;
    }
    // Releases the framework while its directories still exist; dirs goes out of scope right
    // after.
    ResetFramework();
  }
}

TEST(AvCoreInit, ASecondInitReturnsZeroAndReadsNothing) {
  ResetFramework();
  Dirs first;
  AvCoreInitParam param = Param(first.config.path(), first.log.path());
  ASSERT_EQ(InitFramework(&param, InitEnvironment{first.program.path()}), 0);

  Dirs second;
  // Both files hold values that differ from the defaults, so reading either of them would show in
  // the checks below.
  second.config.write("AvCore.txt", "/elsewhere");
  second.program.write("AvCorecfg.ini", "[AvCoreConfig]\nIsPlayer=1\n");
  AvCoreInitParam again = Param(second.config.path(), second.log.path());
  EXPECT_EQ(InitFramework(&again, InitEnvironment{second.program.path()}), 0);

  EXPECT_TRUE(std::filesystem::is_empty(second.log.path()));  // no log opened there
  // The note about the repeated init goes to the log the first init opened, exactly once.
  EXPECT_EQ(count_of(read_logs(first.log.path()), "[AvCore] : AvCoreInit has already init"), 1u);
  EXPECT_EQ(avcore::ConfiguredPluginDirectory(), "");
  EXPECT_EQ(Switches().isPlayer, 0);
  EXPECT_EQ(LogDirectory(), first.log.path());
  ResetFramework();
}

TEST(AvCoreInit, AFailedInitCanBeRepeated) {
  ResetFramework();
  Dirs dirs;
  AvCoreInitParam param = Param(dirs.config.path(), dirs.log.path());
  param.reportFunCallBack = nullptr;
  // A missing callback is refused only after the log has been opened, as the table's case shows,
  // so this covers a retry after a partly completed init.
  EXPECT_EQ(InitFramework(&param, InitEnvironment{dirs.program.path()}), -10001);
  param.reportFunCallBack = &Report;
  EXPECT_EQ(InitFramework(&param, InitEnvironment{dirs.program.path()}), 0);
  EXPECT_TRUE(FrameworkInitialised());
  ResetFramework();
}

TEST(AvCoreInit, NullRecordIsRefusedBeforeAnything) {
  ResetFramework();
  // The record is null, so there is no log path to write a complaint to; only the return code and
  // the state can be checked.
  EXPECT_EQ(InitFramework(nullptr, InitEnvironment{}), -10001);
  EXPECT_FALSE(FrameworkInitialised());
}

TEST(AvCoreRelease, BeforeInitReturnsZeroAndKeepsTheLogOpen) {
  ResetFramework();
  TempDir log;
  // The test opens the log itself, without init, so that a release with nothing to undo can be
  // seen to leave it alone.
  LogOpen(log.path().c_str(), 273);
  EXPECT_EQ(ReleaseFramework(), 0);
  LogMessage("still open");
  // Needed here because the release above did not close the log.
  LogClose();
  EXPECT_EQ(count_of(read_logs(log.path()), "still open"), 1u);
}

TEST(AvCoreRelease, DeletesStreamsLeavesTheHubAndClosesTheLog) {
  ResetFramework();
  Dirs dirs;
  AvCoreInitParam param = Param(dirs.config.path(), dirs.log.path());
  ASSERT_EQ(InitFramework(&param, InitEnvironment{dirs.program.path()}), 0);
  ASSERT_NE(FrameworkRegistry(), nullptr);
  // Declared before the stream is handed over and alive until the end, because the stream's
  // destructor increments it.
  std::atomic<int> deleted{0};
  // The registry takes ownership, so the count can rise only when the registry destroys the
  // stream. The first receiving video stream in an emptied registry gets 101.
  ASSERT_EQ(FrameworkRegistry()->AddStream(VIDEO_RECV, std::make_unique<avtest::FakeStream>("", &deleted)), 101);

  EXPECT_EQ(ReleaseFramework(), 0);
  EXPECT_FALSE(FrameworkInitialised());
  EXPECT_EQ(deleted.load(), 1);
  // Written to a closed log on purpose: the call must be harmless and its text must not reach the
  // file.
  LogMessage("after release");
  std::string logs = read_logs(dirs.log.path());
  EXPECT_NE(logs.find("[AvCore] : AvCoreRelease success!"), std::string::npos);
  EXPECT_EQ(logs.find("after release"), std::string::npos);

  // A later init reuses the registry.
  StreamManager* registry = FrameworkRegistry();
  ASSERT_EQ(InitFramework(&param, InitEnvironment{dirs.program.path()}), 0);
  // Same address as before the second init: release empties the registry but does not replace it,
  // so pointers to it stay usable across a restart.
  EXPECT_EQ(FrameworkRegistry(), registry);
  ResetFramework();
}


}  // namespace
