// Test support for the layer send stream: the send tests' fake world (its
// in-process capture and recording renders, which stand in for the board
// renders too) around the codec hub's real encoders.
#pragma once

#include <string>

#include "avcore/layer/layer_send_stream.h"
#include "avcore/video/tests/send_fakes.h"

namespace layertest {

inline avcore::LayerSendEnv RealEncoderLayerSendEnv(vstest::SendWorld& world) {
  avcore::LayerSendEnv env;
  env.video = world.Env();
  env.video.encoder = avcore::FrameworkVideoSendEnv().encoder;
  env.boardRender = env.video.render;
  env.defaultPicture = [](int) { return std::string(); };
  env.liveRecordFrame = [](int, const LiveSourceInfo*, const uint8_t*, int) {};
  return env;
}

}  // namespace layertest
