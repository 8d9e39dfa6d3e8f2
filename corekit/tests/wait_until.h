// Test helper: waits until a condition holds, re-testing it as the code
// under test works on its own threads. The long limit only turns a hang
// into a failure; nothing is asserted about time.
#pragma once

#include <chrono>
#include <thread>

template <typename Condition>
bool wait_until(Condition condition) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
