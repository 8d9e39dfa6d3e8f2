// A program folder of the coordinator's own for one test: the coordinator
// makes its log folder (LOG/LOG) and its crash notes in it, so a test that
// gave it a shared folder such as /tmp would leave them there. Made in the
// tests' temporary folder, removed with what is in it at the end.
#pragma once

#include <string>

#include "avcore/testing/temp_dir.h"

class ProgramFolder {
 public:
  const std::string& path() const { return dir_.path(); }
  // The media framework's start as the logged table writes it down.
  std::string avcore_init_call() const { return "AvCoreInit:" + path() + ":" + path() + "/LOG/LOG"; }

 private:
  avtest::TempDir dir_;
};
