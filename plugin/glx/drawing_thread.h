// Starting a render's drawing thread that sets OpenGL up itself: the
// starting thread waits until the drawing thread says whether its set-up
// worked, so that a render whose set-up failed is never reported started
// (its window would stay empty without a word).
//
// Threads: start_drawing_thread on the render's control thread; the body
// on the new thread, which calls its SetUpDone once, before it draws.
#pragma once

#include <functional>
#include <thread>

namespace glx {

// Tells the starting thread whether the set-up worked. A second call does
// nothing; a body that returns without calling it counts as a failure.
using SetUpDone = std::function<void(bool set_up)>;

enum class DrawingStart {
  kRunning,      // the set-up worked; the thread draws until its render stops it
  kNoThread,     // no thread could be made (`thread` untouched)
  kSetUpFailed,  // the set-up failed; the thread has ended and is joined
};

// How often a render thread's set-up tries to make its context current,
// 5 ms apart, before it fails: Start waits for it, and a context that
// cannot be made current now will not be later.
constexpr int kSetUpMakeCurrentTries = 20;

// A drawing thread's set-up making its context current: `make_current` is
// tried up to `tries` times, 5 ms apart, while `keep_trying` says so (the
// render is not being stopped); `failed_try` runs after each failed try (the
// render logs it). Whether the context is current. On the drawing thread.
//
// Test seam: when the program that loaded the render defines the function
// named by kSetUpNeverCurrentHook (a test program; no program of the
// product does) and it returns true when asked, every try fails without
// `make_current` being called, so that tests reach a render whose creation
// worked and whose set-up on its drawing thread fails. The hook is looked
// up in the program's own exports, so a setting of the person's (such as
// the environment) cannot reach it.
inline constexpr char kSetUpNeverCurrentHook[] = "replayer_test_set_up_never_current";
using SetUpNeverCurrentHook = bool (*)();

bool make_current_for_set_up(const std::function<bool()>& make_current, int tries,
                             const std::function<bool()>& keep_trying, const std::function<void()>& failed_try);

// Runs `body` on a new thread held by `thread` (not joinable before) and
// waits for its SetUpDone.
DrawingStart start_drawing_thread(std::thread& thread, std::function<void(const SetUpDone&)> body);

}  // namespace glx
