#include "plugin/glx/drawing_thread.h"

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
        if (said) return;
        said = true;
        told->set_value(ok);
      };
      body(done);
      done(false);
    });
  } catch (const std::system_error&) {
    return DrawingStart::kNoThread;
  }
  if (set_up.get()) return DrawingStart::kRunning;
  thread.join();
  return DrawingStart::kSetUpFailed;
}

}  // namespace glx
