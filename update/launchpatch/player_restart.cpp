/*
 * Finds the installed player through its desktop entry and rebuilds the command line of its last
 * start. FindInstalledPrograms walks the data folders in order, and the first entry that passes
 * the file checks and names an executable wins. For a restart, TakeRestartParams consumes the
 * saved line, SplitRestartParams turns it into arguments and RestartPlayer starts the program with
 * them. The line can be taken once, since reading it deletes the file.
 */
#include "update/launchpatch/player_restart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/spawn.h"

namespace {

constexpr char kEntry[] = "/applications/Tessaplay/replayer.desktop";
constexpr char kParamsFile[] = "/params_temp.txt";
// A parameter line is four short fields; anything longer is not ours.
constexpr size_t kMaxParams = 4096;

// The order is the precedence: the user's folder comes before the system ones. Relative and empty
// pieces are dropped, so "share::/usr/share" adds just "/usr/share".
std::vector<std::string> data_folders() {
  std::vector<std::string> folders;
  const char* home_data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (home_data != nullptr && home_data[0] == '/')
    folders.emplace_back(home_data);
  else if (home != nullptr && home[0] == '/')
    folders.push_back(std::string(home) + "/.local/share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share:/usr/share";
  std::stringstream split(list);
  for (std::string piece; std::getline(split, piece, ':');)
    if (!piece.empty() && piece[0] == '/') folders.push_back(piece);
  return folders;
}

// A file only we or root can have written.
bool trusted_file(const struct stat& st) {
  // Mode 0644 passes; 0664 and 0646 fail on the group or other write bit.
  return S_ISREG(st.st_mode) && (st.st_uid == ::getuid() || st.st_uid == 0) && (st.st_mode & 022) == 0;
}

bool read_entry(const std::string& path, std::string& text) {
  struct stat st {};
  // lstat does not follow links, so an entry that is itself a link is not a regular file and is
  // skipped.
  if (::lstat(path.c_str(), &st) != 0 || !trusted_file(st) || st.st_size > 65536) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  text = all.str();
  return in.good() || in.eof();
}

}  // namespace

std::string DesktopEntryProgram(const std::string& entry_text) {
  std::stringstream lines(entry_text);
  bool in_main_group = false;
  for (std::string line; std::getline(lines, line);) {
    // Without this, files with CRLF line ends would never match the group header below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    // Exec lines of other groups, such as desktop actions, are passed over; the first one in the
    // main group decides, even when its value is unusable.
    if (!in_main_group || line.compare(0, 5, "Exec=") != 0) continue;
    std::string value = line.substr(5);
    std::string program;
    if (!value.empty() && value[0] == '"') {
      const size_t close = value.find('"', 1);
      if (close == std::string::npos) return {};
      program = value.substr(1, close - 1);
    } else {
      // "Exec=/opt/p/replayer %U" gives "/opt/p/replayer"; a path with blanks needs the quoted
      // form above.
      program = value.substr(0, value.find(' '));
    }
    return !program.empty() && program[0] == '/' ? program : std::string();
  }
  return {};
}

bool FindInstalledPrograms(InstalledPrograms& programs) {
  for (const std::string& folder : data_folders()) {
    std::string text;
    if (!read_entry(folder + kEntry, text)) continue;
    const std::string player = DesktopEntryProgram(text);
    struct stat st {};
    // stat follows links here, so the player may be a link to a regular executable. A failed entry
    // moves the search to the next folder.
    if (player.empty() || ::stat(player.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(player.c_str(), X_OK) != 0)
      continue;
    programs.player = player;
    // The slash is kept: "/opt/p/replayer" gives "/opt/p/UpdSvc". Whether that file exists is not
    // checked.
    programs.updsvc = player.substr(0, player.rfind('/') + 1) + "UpdSvc";
    return true;
  }
  return false;
}

bool TakeRestartParams(const std::string& data_dir, std::string& line) {
  line.clear();
  const std::string path = data_dir + kParamsFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the one read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return false;
  }
  std::string text(kMaxParams, '\0');
  size_t have = 0;
  // A read may return less than asked, so it repeats until the end, an error or the size cap.
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += size_t(n);
  }
  ::close(fd);
  text.resize(have);
  line = text.substr(0, text.find_first_of("\r\n"));
  ::unlink(path.c_str());
  return true;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%2" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Steps over the digits, so decoded output is not decoded again: "%2520" becomes "%20".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitRestartParams(const std::string& line) {
  std::vector<std::string> args;
  // Without this, an empty line would yield one empty argument.
  if (line.empty()) return args;
  size_t start = 0;
  for (;;) {
    const size_t blank = line.find(' ', start);
    // Split first, decode after, so an encoded blank stays inside its field: "a b%20c" gives "a"
    // and "b c".
    args.push_back(
        percent_decoded(line.substr(start, blank == std::string::npos ? std::string::npos : blank - start)));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return args;
}

bool RestartPlayer(const std::string& player, const std::vector<std::string>& args) {
  if (player.empty()) return false;
  plat::Error error;
  return plat::spawn_program(player, args, "", error) >= 0;
}
