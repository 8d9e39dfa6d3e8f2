/*
 * Builds an ordered list of places where a configuration file may lie and loads the first one that
 * works. The two steps are separate, so a caller can change the list in between. Existence is not
 * tested while building; a missing file shows up as a failed load.
 */
#include "corekit/config/config_loader.h"

#include "base/gmhelper/gm_file_system_utility.h"
#include "corekit/internal/log_records.h"
#include "base/markup/gm_markup_stl.h"
#include "log/log_sink.h"

namespace {

std::string beside(const std::string& path, const char* file_name) {
  std::string dir, name;
  GMFileSystemUtility::splitPath(path.c_str(), dir, name);
  GMFileSystemUtility::appendSeparator(dir);
  return dir + file_name;
}

}  // namespace

std::vector<std::string> gen_config_paths(const char* file_name, const char* dir, const char* module_name) {
  std::vector<std::string> paths;
  // A null name becomes empty, because appending a null pointer to a string is undefined; the
  // candidates then name just directories.
  if (!file_name) file_name = "";
  if (dir) {
    std::string folder = dir;
    GMFileSystemUtility::appendSeparator(folder);
    paths.push_back(folder + file_name);
  }
  if (module_name) {
    std::string path;
    if (GMFileSystemUtility::getModulePath(path, module_name))
      paths.push_back(beside(path, file_name));
    else
      xlog(3, corekit::detail::kLogSubType, "COREKIT", "gen_config_paths", "misc", __LINE__,
           "fail to GMFileSystemUtility::getModulePath %s", module_name);
  }
  std::string program;
  if (GMFileSystemUtility::getModulePath(program, nullptr))
    paths.push_back(beside(program, file_name));
  else
    xlog(3, corekit::detail::kLogSubType, "COREKIT", "gen_config_paths", "misc", __LINE__,
         "fail to GMFileSystemUtility::getModulePath for cuurent process");
  return paths;
}

// Order decides: once a candidate loads, later ones are not tried. An empty list returns false
// without touching the document or logging.
bool load_config(GMMarkupSTL& document, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (document.load(path)) return true;
    xlog(2, corekit::detail::kLogSubType, "COREKIT", "load_config", "misc", __LINE__,
         "fail to load configure file :%s.", path.c_str());
  }
  return false;
}
