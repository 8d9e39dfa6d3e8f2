// GMFileSystemUtility: module paths and directory helpers. Paths use "/";
// texts that arrive in Windows form ("\\" separators) are accepted:
// splitPath splits at either separator and normalizeDir / appendSeparator
// turn "\\" into "/". Thread-safe, no state.
#pragma once

#include <string>

class GMFileSystemUtility {
 public:
  // Full path of a loaded module, found by its name as the system names it
  // ("log_sink.dll" is liblog_sink.so, see platform/module.h); a null name
  // means the program itself. False, leaving `path` alone, when the module
  // is not loaded.
  static bool getModulePath(std::string& path, const char* module_name);

  // The module's directory (no trailing separator) and file name. False
  // when the module's path cannot be found.
  static bool getModuleDir(std::string& dir, std::string& name, const char* module_name);

  // Splits at the last "/" or "\\": dir is what comes before it, name what
  // follows (empty when the path ends in a separator). No separator: dir
  // empty, name the whole path. A null path gives two empty texts.
  static void splitPath(const char* path, std::string& dir, std::string& name);

  // Turns "\\" into "/" and appends "/" unless `dir` is empty or already
  // ends in one.
  static void appendSeparator(std::string& dir);

  // Turns "\\" into "/" and appends "/" unless `dir` already ends in one
  // (an empty text becomes "/").
  static void normalizeDir(std::string& dir);

  // Whether the path names something; false for a null path or one shorter
  // than 2 characters, true when it exists or cannot be examined for a
  // reason other than its absence.
  static bool pathExists(const char* path);

  // Creates every missing directory along `path` ("\\" accepted as "/"),
  // the last component included; the root "/" is never created. True when
  // the whole path exists as a directory afterwards; false for a null path
  // or one of at most 1 character, or when a directory cannot be made (the
  // directories made before the failure stay).
  static bool createDirectories(const char* path);
};
