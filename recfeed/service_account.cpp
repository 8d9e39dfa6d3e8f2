/*
 * Reads the login account from a protected settings file and builds the cluster's login text from
 * it. service_account points load_service_account at the data directory's file and returns the
 * default account when that load fails. make_login_text joins its parts without checking them, so
 * the comma test has to happen while loading.
 */
#include "recfeed/service_account.h"

#include <cerrno>

#include "platform/dirs.h"
#include "platform/private_file.h"
#include "recfeed/feed_log.h"

namespace recfeed {

bool load_service_account(const std::string& path, ServiceAccount& account) {
  std::string text;
  plat::Error error;
  if (!plat::read_private_file(path, 4096, text, error)) {
    // A missing file returns false without a log line; other read failures are logged.
    if (error.code != ENOENT)
      feed_log(kLogError, "load_service_account", "refused %s: it must be a file of this user with mode 0600",
               path.c_str());
    return false;
  }
  const auto values = plat::setting_lines(text);
  ServiceAccount read;
  // Without this, a file with no user line would keep the default name and pass the check below.
  read.user.clear();
  if (auto user = values.find("user"); user != values.end()) read.user = user->second;
  if (auto password = values.find("password"); password != values.end()) read.password = password->second;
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
