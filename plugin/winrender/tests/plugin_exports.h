// The plug-in as the host sees it: WinRender.so loaded by path and its four
// exports looked up by name.
#pragma once

#include <gtest/gtest.h>

#include "avcore/include/zr_media_render.h"
#include "platform/module.h"

namespace winrender::testing {

// Each pointer stays null unless load() found its export, so a default-made value holds nothing
// that can be called.
struct PluginExports {
  CreateVideoRenderFunc create_video = nullptr;
  DestroyVideoRenderFunc destroy_video = nullptr;
  CreateAudioRenderFunc create_audio = nullptr;
  DestroyAudioRenderFunc destroy_audio = nullptr;

  // The checks are EXPECTs, so a failed load or a missing name fails the test but still returns,
  // possibly with null pointers.
  static PluginExports load() {
    plat::Error error;
    plat::Module module = plat::Module::load(WINRENDER_PLUGIN_PATH, error);
    EXPECT_TRUE(module.loaded()) << error.message;
    PluginExports exports;
    exports.create_video = module.function<CreateVideoRenderFunc>("CreateVideoRender");
    exports.destroy_video = module.function<DestroyVideoRenderFunc>("DestroyVideoRender");
    exports.create_audio = module.function<CreateAudioRenderFunc>("CreateAudioRender");
    exports.destroy_audio = module.function<DestroyAudioRenderFunc>("DestroyAudioRender");
    // One check covers the four names: its failure does not tell which was missing.
    EXPECT_TRUE(exports.create_video && exports.destroy_video && exports.create_audio &&
                exports.destroy_audio);
    return exports;
  }
};

}  // namespace winrender::testing
