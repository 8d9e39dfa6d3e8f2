/*
 * Loads a small settings file into memory in one call and splits such text into a name-to-value
 * map in another. The two share no state; a caller passes the first one's text to the second.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plat {

bool read_private_file(const std::string& path, size_t max_bytes, std::string& text, Error& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the S_ISREG test then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = last_error(("open " + path).c_str());
    return false;
  }
  struct stat st {};
  // Tested on the open descriptor, so a rename cannot swap the file before the read. Mode 0640 &
  // 077 leaves 040 and is refused; 0400 passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    error = Error{EACCES, path + ": not a file of this user with mode 0600 (or too large)"};
    return false;
  }
  std::string read(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < read.size()) {
    const ssize_t got = ::read(fd, read.data() + done, read.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // End of file here means the file shrank after fstat.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  ::close(fd);
  if (done != read.size()) {
    error = Error{EIO, path + ": short read"};
    return false;
  }
  text = std::move(read);
  return true;
}

std::map<std::string, std::string> setting_lines(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t equals = line.find('=');
    // Splits at the first "=": "a=b=c" gives "a" the value "b=c".
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

}  // namespace plat
