// Records of the player: module "replayer" (the coordinator's own lines use
// "DataCoordinator"), sub-type bit 52, the qualified function name and the
// source file. Levels as xlog takes them: 0 debug, 1 message, 2 warning,
// 3 error.
//   PLAYER_LOG(3, "MainWindow::play_clicked_slot", "pause error,ret:%d", ret);
#pragma once

#include <cstdint>

#include "log/log_sink.h"

namespace player {
inline constexpr uint64_t kPlayerLogMask = 0x10000000000000ull;
}

#define PLAYER_LOG(level, function, ...) \
  xlog((level), ::player::kPlayerLogMask, "replayer", (function), __FILE__, __LINE__, __VA_ARGS__)
#define COORDINATOR_LOG(level, function, ...)                                              \
  xlog((level), ::player::kPlayerLogMask, "DataCoordinator", (function), __FILE__, __LINE__, \
       __VA_ARGS__)
