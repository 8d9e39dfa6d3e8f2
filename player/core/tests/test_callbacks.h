// PlayCallBacks for the coordinator's tests: every call is logged as one
// line; window requests hand out 7001, 7002, ... unless a test installs its
// own answer.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "player/core/play_callbacks.h"

namespace test_callbacks {

void reset();
std::vector<std::string> take();
PlayCallBacks table();
// Replaces the window request's answer (null: the counter).
void set_window_answer(std::function<uint64_t(int32_t, bool, bool)> answer);

}  // namespace test_callbacks
