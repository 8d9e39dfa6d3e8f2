#include "player/player_log.h"
#include "player/utils.h"

// The per-process volume is not wired to the sound server yet: both calls
// report failure, which the volume widget shows as level 0 and a kept value.
namespace Utils {

int get_audio_volume_level() {
  PLAYER_LOG(2, "Utils::get_audio_volume_level", "volume control not available");
  return -1;
}

bool set_audio_volume_level(int, bool) {
  PLAYER_LOG(2, "Utils::set_audio_volume_level", "volume control not available");
  return false;
}

}  // namespace Utils
