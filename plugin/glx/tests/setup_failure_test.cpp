// The OpenGL renders on a display without GLX (the test service
// xvfb_noglx): none may be reported started, or its window would stay empty
// without a word. A render that sets OpenGL up on its drawing thread says so
// from Start with kRenderNoOpenGl; one that makes its context while it is
// made is not made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "avcore/include/zr_media_render.h"
#include "platform/module.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace {

TEST(RenderSetUpFailure, NoRenderWithoutOpenGlIsReportedStarted) {
  struct Case {
    const char* what;
    const char* plugin;
    bool made;  // whether creation gets as far as Start
  };
  const Case cases[] = {
      {"video render", WINRENDER_PLUGIN_PATH, true},
      {"document render", LAYERPAINT_PLUGIN_PATH, false},
      {"whiteboard render", BOARDPAINT_PLUGIN_PATH, false},
  };
  // Every X connection of this program (the window's, each render's own)
  // goes to the display without GLX.
  const char* display = std::getenv("REPLAYER_NOGLX_DISPLAY");
  const char* authority = std::getenv("REPLAYER_NOGLX_XAUTHORITY");
  ASSERT_TRUE(display != nullptr && authority != nullptr) << "needs the test service xvfb_noglx";
  ASSERT_EQ(setenv("DISPLAY", display, 1), 0);
  ASSERT_EQ(setenv("XAUTHORITY", authority, 1), 0);
  winrender::testing::XTestWindow window(320, 240);
  ASSERT_TRUE(window.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::Error error;
    const plat::Module module = plat::Module::load(c.plugin, error);
    ASSERT_TRUE(module.loaded()) << error.message;
    const auto create = module.function<CreateVideoRenderFunc>("CreateVideoRender");
    const auto destroy = module.function<DestroyVideoRenderFunc>("DestroyVideoRender");
    ASSERT_TRUE(create != nullptr && destroy != nullptr);
    VideoRenderCreateParam param{};
    param.width = 320;
    param.height = 240;
    param.frameRate = 25;
    param.displayWindow = window.id();
    param.streamID = 101;
    IZRMediaRender* render = create(&param);
    ASSERT_EQ(render != nullptr, c.made);
    if (render == nullptr) continue;
    EXPECT_EQ(render->Start(), kRenderNoOpenGl);
    EXPECT_EQ(render->Start(), kRenderNoOpenGl);  // no thread was left behind to say otherwise
    EXPECT_EQ(render->Stop(), 0);
    destroy(render);
  }
}

}  // namespace
