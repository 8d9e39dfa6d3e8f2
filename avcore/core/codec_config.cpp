/*
 * Reads one number from an ini file and limits it to a known range. The public readers differ only
 * in the Choice they hand to Read(), which holds the key, the log texts and the highest value; the
 * overloads without an argument first ask ProgramDirectory() where to look.
 */
#include "avcore/core/codec_config.h"

#include <cstdlib>

#include "base/gmhelper/ini_file.h"
#include "avcore/tracelog/trace_log.h"
#include "platform/process.h"

namespace avcore {

namespace {

struct Choice {
  const char* tag;            // "[VideoRecvStream]" or "[VideoSendStream]"
  const char* key;
  const char* empty_line;
  // Inclusive: 9 is accepted for the encoder, 10 becomes 0.
  int highest;
  bool decoder;
};

constexpr Choice kDecoder{"[VideoRecvStream]", "DecoderType",
                          "[VideoRecvStream] : Read decoder config from file failed", 1, true};
constexpr Choice kEncoder{"[VideoSendStream]", "EncoderType",
                          "[VideoSendStream] : Read encoder config from file failed", 9, false};

int Read(const Choice& choice, const std::string& programDir) {
  IniFile ini;
  // Without the test for an empty directory the path would become "/CodecConfig.ini", in the file
  // system's root.
  if (programDir.empty() || !ini.Load(programDir + "/CodecConfig.ini")) {
    LogWarrning("%s : Config file does not exist", choice.tag);
    return -1;
  }
  char value[8];
  if (ini.GetString("CodecConfig", choice.key, "0", value, sizeof(value)) == 0) {
    LogError("%s", choice.empty_line);
    return 0;
  }
  // atoi() gives 0 for text that is not a number, so such a value passes as 0 with no error line.
  int type = std::atoi(value);
  if (type < 0 || type > choice.highest) {
    if (choice.decoder)
      LogError("[VideoRecvStream] : Only 0, 1supported, set to 0");
    else
      LogError("[VideoSendStream] : Invalid encoder type read from config file : %d", type);
    return 0;
  }
  return type;
}

}  // namespace

std::string ProgramDirectory() {
  std::string path = plat::executable_path();
  size_t slash = path.find_last_of('/');
  // "/opt/app/host" gives "/opt/app"; a program directly under the root gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

int ReadDecoderType(const std::string& programDir) { return Read(kDecoder, programDir); }
int ReadDecoderType() { return ReadDecoderType(ProgramDirectory()); }
int ReadEncoderType(const std::string& programDir) { return Read(kEncoder, programDir); }
int ReadEncoderType() { return ReadEncoderType(ProgramDirectory()); }

}  // namespace avcore
