// Small helpers the player's test programs share: the build's bin/ folder,
// ending a started program however a test ends, and (test_app.h) the
// process's one QApplication.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "platform/process.h"

namespace player_test {

// build/bin, found from build/tests/<program>.
inline std::string bin_dir() {
  const std::string self = plat::executable_path();
  return self.substr(0, self.rfind("/tests/")) + "/bin";
}

// Ends and reaps a program the test started when the test leaves, also
// through a failed assertion; one already reaped is left alone (its pid may
// have been reused).
class EndAtExit {
 public:
  explicit EndAtExit(pid_t pid) : pid_(pid) {}
  ~EndAtExit() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  EndAtExit(const EndAtExit&) = delete;
  EndAtExit& operator=(const EndAtExit&) = delete;

 private:
  pid_t pid_;
};

}  // namespace player_test
