// The volume of this process's own audio through PulseAudio: the player's
// playback streams are the server's sink inputs whose
// "application.process.id" is our pid. Other programs' streams and the
// device volume stay as they are.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/pulse_context.h"
#include "player/player_log.h"
#include "player/utils.h"

namespace Utils {

namespace {

std::unique_ptr<plat::PulseContext> connect_server(const char* function) {
  plat::Error error;
  auto context = plat::PulseContext::connect("replayer volume", &error);
  if (context == nullptr) PLAYER_LOG(2, function, "no sound server: %s", error.message.c_str());
  return context;
}

}  // namespace

int get_audio_volume_level() {
  auto context = connect_server("Utils::get_audio_volume_level");
  if (context == nullptr) return -1;
  plat::Error error;
  std::string name;
  std::vector<plat::PulseSinkInfo> sinks;
  if (!context->default_sink_name(&name, &error) || !context->list_sinks(&sinks, &error)) {
    PLAYER_LOG(2, "Utils::get_audio_volume_level", "%s", error.message.c_str());
    return -1;
  }
  for (const plat::PulseSinkInfo& sink : sinks) {
    if (sink.name == name) return static_cast<int>(std::floor(sink.volume * 100.0 + 1e-9));
  }
  return -1;
}

bool set_audio_volume_level(int level, bool is_render) {
  auto context = connect_server("Utils::set_audio_volume_level");
  if (context == nullptr) return false;
  PLAYER_LOG(1, "Utils::set_audio_volume_level", "create instance");
  plat::Error error;
  std::vector<plat::PulseStreamInfo> streams;
  const bool listed = is_render ? context->list_sink_inputs(&streams, &error)
                                : context->list_source_outputs(&streams, &error);
  if (!listed) {
    PLAYER_LOG(2, "Utils::set_audio_volume_level", "%s", error.message.c_str());
    return false;
  }
  PLAYER_LOG(1, "Utils::set_audio_volume_level", "enum audio end points");
  const double volume = std::clamp(level, 0, 100) / 100.0;
  const auto self = static_cast<uint32_t>(getpid());
  for (const plat::PulseStreamInfo& stream : streams) {
    if (stream.process_id != self) continue;
    // A stream that ended meanwhile is no failure; it is skipped.
    const bool set = is_render ? context->set_sink_input_volume(stream, volume, &error)
                               : context->set_source_output_volume(stream, volume, &error);
    if (!set) PLAYER_LOG(2, "Utils::set_audio_volume_level", "stream %u: %s", stream.index, error.message.c_str());
  }
  PLAYER_LOG(1, "Utils::set_audio_volume_level", "set suc..");
  return true;
}

}  // namespace Utils
