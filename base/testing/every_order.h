// Test support: every order of up to a given number of moves, for tests
// that try each order the steps of a race can come in (a thread's next
// step, a caller's call, ...). Header-only, pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base_test {

// Every string of 1 to `longest` letters drawn from `moves` (a letter may
// come again), shorter ones first; within a length, the first letter
// changes fastest.
inline std::vector<std::string> EveryOrder(std::string_view moves, int longest) {
  std::vector<std::string> orders;
  const size_t kinds = moves.size();
  if (kinds == 0) return orders;
  size_t count = 1;
  for (int length = 1; length <= longest; ++length) {
    count *= kinds;
    for (size_t code = 0; code < count; ++code) {
      std::string order;
      for (size_t c = code; order.size() < size_t(length); c /= kinds) order += moves[c % kinds];
      orders.push_back(std::move(order));
    }
  }
  return orders;
}

}  // namespace base_test
