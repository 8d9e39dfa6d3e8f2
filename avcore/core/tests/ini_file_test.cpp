/*
 * Checks the INI reader's lookup rules on a small file, then the codec choice read from
 * CodecConfig.ini. The lookups go through a fixed caller buffer, so trimming, defaults and
 * truncation are tested together. The codec cases write a file into a temporary program directory,
 * call both readers and compare their results and one log line.
 */
#include "base/gmhelper/ini_file.h"

#include <gtest/gtest.h>

#include <string>

#include "avcore/core/codec_config.h"
#include "avcore/core/tests/log_capture.h"
#include "avcore/testing/temp_dir.h"

using namespace avcore;

namespace {

using avtest::TempDir;

TEST(IniFile, ProfileSemantics) {
  TempDir dir;
  // Mixes both line endings, a repeated key and a line without an equals sign, so none of these
  // may disturb the entries around them.
  dir.write("a.ini",
            "; comment\r\n"
            "[Audio Config]\r\n"
            "  IsEnableAEC = 5  \r\n"
            "isenableaec=7\r\n"
            "Empty=\r\n"
            "Quoted=\" a b \"\r\n"
            "Long=123456789\r\n"
            "garbage line\r\n"
            "[Other]\n"
            "IsEnableAEC=9\n");
  IniFile ini;
  ASSERT_TRUE(ini.Load(dir.file("a.ini")));
  struct Case {
    const char* section;
    const char* key;
    const char* fallback;
    const char* value;
  };
  const Case cases[] = {
      {"Audio Config", "IsEnableAEC", "1", "5"},  // trimmed; first occurrence wins
      {"AUDIO CONFIG", "ISENABLEAEC", "1", "5"},  // names without case
      {"Audio Config", "Empty", "1", ""},         // empty value is not the default
      {"Audio Config", "Missing", "1", "1"},      // missing key: the default
      {"Nowhere", "IsEnableAEC", "0", "0"},       // missing section: the default
      {"Audio Config", "Quoted", "", " a b "},
      {"Audio Config", "Long", "", "1234567"},    // cut to the 8-byte buffer
      {"Other", "IsEnableAEC", "1", "9"},
  };
  for (const Case& c : cases) {
    // Eight bytes hold seven characters and the terminator, so 123456789 comes back as 1234567.
    char buffer[8];
    size_t n = ini.GetString(c.section, c.key, c.fallback, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, c.value) << c.section << "/" << c.key;
    // The returned length is that of the text stored after cutting, without the terminator.
    EXPECT_EQ(n, std::string(c.value).size());
  }
  // The number is parsed from the same cut text; despite the 8 in its name, the result is not
  // limited to eight bits.
  EXPECT_EQ(ini.GetInt8("Audio Config", "Long", "0"), 1234567);
  EXPECT_EQ(ini.GetInt8("Audio Config", "Empty", "1"), 0);
}

TEST(IniFile, MissingOrOversizedFilesAreRefused) {
  TempDir dir;
  IniFile ini;
  EXPECT_FALSE(ini.Load(dir.file("none.ini")));
  // The filler alone is kMaxBytes long, so the eight bytes before it push the file over the limit.
  dir.write("big.ini", "[A]\nk=1\n" + std::string(IniFile::kMaxBytes, ';'));
  EXPECT_FALSE(ini.Load(dir.file("big.ini")));
  char buffer[8];
  // The refused file did contain k=1, so getting the default shows that nothing of it was kept.
  EXPECT_EQ(ini.GetString("A", "k", "d", buffer, sizeof(buffer)), 1u);
  EXPECT_STREQ(buffer, "d");
}

TEST(CodecConfig, DecoderAndEncoderChoice) {
  struct Case {
    const char* content;  // null: no file
    int decoder;
    int encoder;
    // Null means the log is not checked for this case.
    const char* logged;
  };
  // With no file both readers give -1, while a file with a missing or unusable value gives 0. So
  // encoder 9 is kept but 12 falls back to 0, as does decoder 2.
  const Case cases[] = {
      {nullptr, -1, -1, "[VideoRecvStream] : Config file does not exist"},
      {"[CodecConfig]\nDecoderType=1\nEncoderType=9\n", 1, 9, nullptr},
      {"[CodecConfig]\n", 0, 0, nullptr},  // missing keys: "0"
      {"[CodecConfig]\nDecoderType=\nEncoderType=\n", 0, 0, "[VideoSendStream] : Read encoder config from file failed"},
      {"[CodecConfig]\nDecoderType=2\nEncoderType=12\n", 0, 0,
       "[VideoSendStream] : Invalid encoder type read from config file : 12"},
      {"[CodecConfig]\nDecoderType=-1\nEncoderType=x\n", 0, 0, "[VideoRecvStream] : Only 0, 1supported, set to 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "(no file)");
    // A new capture for each case keeps the count below to this case's lines.
    avtest::LogCapture log;
    TempDir program;
    if (c.content) program.write("CodecConfig.ini", c.content);
    EXPECT_EQ(ReadDecoderType(program.path()), c.decoder);
    EXPECT_EQ(ReadEncoderType(program.path()), c.encoder);
    if (c.logged) {
      // Checked after both readers have run, since the expected line may come from either one.
      EXPECT_EQ(log.count(c.logged), 1u);
    }
  }
}

}  // namespace
