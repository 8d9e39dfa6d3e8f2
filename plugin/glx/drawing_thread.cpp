/*
 * Starts a thread and blocks its creator on a promise until the body reports its set-up, and
 * retries making a context current with a pause between tries.
 */
#include "plugin/glx/drawing_thread.h"

#include <dlfcn.h>

#include <chrono>
#include <future>
#include <memory>
#include <system_error>

namespace glx {

DrawingStart start_drawing_thread(std::thread& thread, std::function<void(const SetUpDone&)> body) {
  // Shared: set_value may still be inside the promise when the waiter
  // wakes and leaves.
  auto told = std::make_shared<std::promise<bool>>();
  std::future<bool> set_up = told->get_future();
  try {
    thread = std::thread([told, body = std::move(body)] {
      bool said = false;
      const SetUpDone done = [&](bool ok) {
        // A second set_value would throw std::future_error.
        if (said) return;
        said = true;
        told->set_value(ok);
      };
      body(done);
      // The starter holds the promise too, so a body that returned silently would leave it waiting
      // in get() forever.
      done(false);
    });
  } catch (const std::system_error&) {
    return DrawingStart::kNoThread;
  }
  if (set_up.get()) return DrawingStart::kRunning;
  thread.join();
  return DrawingStart::kSetUpFailed;
}

bool make_current_for_set_up(const std::function<bool()>& make_current, int tries,
                             const std::function<bool()>& keep_trying, const std::function<void()>& failed_try) {
  const auto never_current = reinterpret_cast<SetUpNeverCurrentHook>(dlsym(RTLD_DEFAULT, kSetUpNeverCurrentHook));
  const bool refused = never_current != nullptr && never_current();
  for (int tried = 1;; ++tried) {
    if (!refused && make_current()) return true;
    failed_try();
    // Checked before the sleep, so the last failure returns at once: 20 tries pause 19 times, at
    // least 95 ms.
    if (tried >= tries || !keep_trying()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace glx
