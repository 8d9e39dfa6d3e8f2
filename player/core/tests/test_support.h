// Small helpers the player's test programs share: the build's bin/ folder
// and (test_app.h) the process's one QApplication.
#pragma once

#include <string>

#include "platform/process.h"

namespace player_test {

// build/bin, found from build/tests/<program>.
inline std::string bin_dir() {
  const std::string self = plat::executable_path();
  return self.substr(0, self.rfind("/tests/")) + "/bin";
}

}  // namespace player_test
