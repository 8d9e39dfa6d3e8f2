#include "recfeed/service_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dirs.h"
#include "recfeed/feed_log.h"

namespace recfeed {

bool load_service_account(const std::string& path, ServiceAccount& account) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > 4096) {
    ::close(fd);
    feed_log(kLogError, "load_service_account",
             "refused %s: it must be a file of this user with mode 0600", path.c_str());
    return false;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (got != static_cast<ssize_t>(text.size())) return false;
  ServiceAccount read;
  read.user.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("user=", 0) == 0) read.user = line.substr(5);
    if (line.rfind("password=", 0) == 0) read.password = line.substr(9);
    start = end + 1;
  }
  // A comma would split the login text.
  if (read.user.empty() || read.user.find(',') != std::string::npos ||
      read.password.find(',') != std::string::npos) {
    feed_log(kLogError, "load_service_account", "refused %s: malformed", path.c_str());
    return false;
  }
  account = std::move(read);
  return true;
}

ServiceAccount service_account() {
  ServiceAccount account;
  plat::Error error;
  std::string dir = plat::data_dir(error);
  if (!dir.empty()) load_service_account(dir + "/" + ServiceAccount::kFileName, account);
  return account;
}

std::string make_login_text(const std::string& ip, const std::string& port,
                            const ServiceAccount& account) {
  return ip + ":" + port + "," + account.user + "," + account.password + ",1,0";
}

}  // namespace recfeed
