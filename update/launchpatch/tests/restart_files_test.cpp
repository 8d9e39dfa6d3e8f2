// Where the restart looks: the installed player's desktop entry and the
// parameter file the player left in the data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "update/launchpatch/player_restart.h"
#include "update/launchpatch/tests/launch_test_support.h"

namespace fs = std::filesystem;

namespace {

class RestartFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
  }
  // Removing the old file first matters: one left read-only, as a case below does, could not be
  // opened for writing again, and a link would be written through. The permissions are set last
  // and replace the whole mode, whatever the umask.
  void write(const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    fs::remove(path);
    { std::ofstream(path) << text; }
    fs::permissions(path, perms);
  }

  launch_test::ScratchDir scratch_{"restart"};
  const fs::path& dir_ = scratch_.path();
};

}  // namespace

TEST_F(RestartFilesTest, DesktopEntryNamesTheProgram) {
  struct Case {
    const char* entry;
    const char* program;
  };
  // An empty program means that the entry is not usable. Quotes let a path contain a blank, the
  // field codes %U and %u are dropped, and a carriage return at the line end does not become part
  // of the path.
  const Case cases[] = {
      {"[Desktop Entry]\nName=replayer\nExec=/opt/t/bin/replayer %U\n", "/opt/t/bin/replayer"},
      {"[Desktop Entry]\r\nExec=\"/opt/t b/bin/replayer\" %u\r\n", "/opt/t b/bin/replayer"},
      {"[Desktop Entry]\nExec=/opt/t/bin/replayer\n", "/opt/t/bin/replayer"},
      {"[Desktop Entry]\nExec=replayer %U\n", ""},             // not an absolute path
      {"[Desktop Entry]\nExec=\"/opt/t/bin/replayer\n", ""},   // quote never closed
      {"[Desktop Action x]\nExec=/evil\n[Desktop Entry]\nName=x\n", ""},  // another group
      {"Exec=/opt/t/bin/replayer\n", ""},                      // before any group
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopEntryProgram(c.entry), c.program) << c.entry;
}

TEST_F(RestartFilesTest, InstalledProgramsComeFromATrustedEntry) {
  const fs::path player = dir_ / "install" / "bin" / "replayer";
  // Has to exist and be executable, as an entry whose program is not gets passed over.
  write(player, "#!/bin/sh\n", fs::perms::owner_all);
  const fs::path home = dir_ / "home";
  const fs::path system = dir_ / "system";
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", system.c_str(), 1);
  const std::string entry = "[Desktop Entry]\nExec=" + player.string() + " %U\n";
  const fs::path home_entry = home / "applications/Tessaplay/replayer.desktop";
  const fs::path system_entry = system / "applications/Tessaplay/replayer.desktop";
  InstalledPrograms found;
  // Neither folder holds an entry yet, so the search reports failure.
  EXPECT_FALSE(FindInstalledPrograms(found));

  // Reading by the group does no harm; it is writing by others that rules an entry out.
  write(system_entry, entry, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(FindInstalledPrograms(found));
  EXPECT_EQ(found.player, player.string());
  // Derived from the player's folder. No such file was created here, so the path is given without
  // checking that it exists.
  EXPECT_EQ(found.updsvc, (dir_ / "install" / "bin" / "UpdSvc").string());

  // An entry others may write is not followed; the next folder is.
  write(home_entry, "[Desktop Entry]\nExec=/bin/true\n", fs::perms::owner_all | fs::perms::others_write);
  ASSERT_TRUE(FindInstalledPrograms(found));
  EXPECT_EQ(found.player, player.string());
  // Nor one whose program is not executable.
  write(home_entry, "[Desktop Entry]\nExec=" + (dir_ / "none").string() + "\n", fs::perms::owner_read);
  ASSERT_TRUE(FindInstalledPrograms(found));
  EXPECT_EQ(found.player, player.string());
  // The user's own entry comes first.
  const fs::path own = dir_ / "own" / "replayer";
  write(own, "#!/bin/sh\n", fs::perms::owner_all);
  // Both entries are usable now, so the result shows the order: XDG_DATA_HOME before
  // XDG_DATA_DIRS.
  write(home_entry, "[Desktop Entry]\nExec=" + own.string() + "\n", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(FindInstalledPrograms(found));
  EXPECT_EQ(found.player, own.string());
}

TEST_F(RestartFilesTest, ParameterFileIsTakenOnceAndOnlyWhenOurs) {
  const fs::path file = dir_ / "params_temp.txt";
  const std::string line = "V2.0/127.0.0.1:2181/meeting/123/a/b pw uu 127.0.0.1:9000";
  struct Case {
    const char* what;
    std::string text;
    fs::perms perms;
    // Kept apart from the text because an empty file is still taken: it gives true and an empty
    // line, while a refused file gives false and an empty line.
    bool taken;
    std::string expected;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"the player's line", line + "\n", owner, true, line},
      {"only the first line, CRLF", line + "\r\nsecond\n", owner, true, line},
      {"no line end", line, owner, true, line},
      {"empty", "", owner, true, ""},
      {"readable by others", line + "\n", owner | fs::perms::others_read, false, ""},
      {"writable by the group", line + "\n", owner | fs::perms::group_write, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(file, c.text, c.perms);
    // Filled beforehand to show that a refusal clears the string too, so a caller cannot go on
    // with an old line.
    std::string got = "left over";
    EXPECT_EQ(TakeRestartParams(dir_.string(), got), c.taken);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(fs::exists(file), !c.taken);  // deleted once read, refused ones left alone
  }
  std::string got;
  fs::remove(file);
  // With no file there is nothing to take, and the call reports that as false.
  EXPECT_FALSE(TakeRestartParams(dir_.string(), got));
  // A link in its place is not followed.
  write(dir_ / "elsewhere", line + "\n", owner);
  // The file behind the link has the right owner mode and content, so being a link is the reason
  // for the refusal.
  fs::create_symlink(dir_ / "elsewhere", file);
  EXPECT_FALSE(TakeRestartParams(dir_.string(), got));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere"));
}

// Each single blank separates two fields, and decoding comes after the split, so an encoded blank
// stays inside its field. In "p%20w%25d%0A" the parts become a blank, a percent sign and a line
// feed; the "%d" that results is not decoded again.
TEST_F(RestartFilesTest, LineSplitsIntoThePlayersArguments) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(SplitRestartParams("V2.0/h:1/m pw uu 127.0.0.1:9"), (Args{"V2.0/h:1/m", "pw", "uu", "127.0.0.1:9"}));
  EXPECT_EQ(SplitRestartParams("url  uu ip"), (Args{"url", "", "uu", "ip"}));  // an empty password stays a field
  EXPECT_EQ(SplitRestartParams("a;rm -rf $HOME `x`"), (Args{"a;rm", "-rf", "$HOME", "`x`"}));  // words, no shell
  // An empty line gives no arguments at all, not one empty argument.
  EXPECT_EQ(SplitRestartParams(""), Args{});
  // Fields as the player writes them: blanks, controls and "%" encoded; a
  // "%" without two hex digits is kept.
  EXPECT_EQ(SplitRestartParams("u p%20w%25d%0A i%2 %zz"), (Args{"u", "p w%d\n", "i%2", "%zz"}));
}
