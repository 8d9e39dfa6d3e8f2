// The OpenGL renders whose OpenGL set-up fails: none may be reported
// started, or its window would stay empty without a word. Two ways to fail:
// a display without GLX (the test service xvfb_noglx), where a render that
// makes its context while it is made is not made, and a context that its
// drawing thread cannot make current (the drawing-thread helper's test
// seam), which only Start can tell. Start says either with kRenderNoOpenGl.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include "avcore/include/zr_media_render.h"
#include "platform/module.h"
#include "plugin/winrender/tests/x_test_window.h"

namespace {

enum class Failure {
  kNoGlx,          // every X connection goes to the display without GLX
  kNeverCurrent,   // a display with GLX; the set-up never makes the context current
};

// The drawing-thread helper's seam: asked by each render's set-up, on its
// drawing thread, which starts after the case set it.
std::atomic<bool> g_never_current{false};

// The display a case runs on, for every X connection it makes (the
// window's, each render's own), and the seam set or not.
class CaseEnvironment {
 public:
  CaseEnvironment(const std::string& display, const std::string& authority, bool never_current) {
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XAUTHORITY", authority.c_str(), 1);
    g_never_current.store(never_current);
  }
  ~CaseEnvironment() { g_never_current.store(false); }
  CaseEnvironment(const CaseEnvironment&) = delete;
  CaseEnvironment& operator=(const CaseEnvironment&) = delete;
};

// A render plug-in loaded once and kept for the life of the program, as the
// player keeps it: a plug-in whose renders set OpenGL up keeps the driver
// loaded from within, and unloading it would lose track of that.
const plat::Module& plugin(const char* path, plat::Error& error) {
  static auto* loaded = new std::map<std::string, plat::Module>();
  auto found = loaded->find(path);
  if (found == loaded->end()) found = loaded->emplace(path, plat::Module::load(path, error)).first;
  return found->second;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

TEST(RenderSetUpFailure, NoRenderWithoutOpenGlIsReportedStarted) {
  struct Case {
    const char* what;
    const char* plugin;
    Failure failure;
    bool made;  // whether creation gets as far as Start
  };
  // The rows on the display with GLX come first: a plug-in keeps the GL
  // driver loaded through a connection to the display its first render
  // found, and a program has one display; made on the one without GLX it
  // would keep nothing, and the driver would be unloaded with each render.
  const Case cases[] = {
      {"video render never current", WINRENDER_PLUGIN_PATH, Failure::kNeverCurrent, true},
      {"document render never current", LAYERPAINT_PLUGIN_PATH, Failure::kNeverCurrent, true},
      {"whiteboard render never current", BOARDPAINT_PLUGIN_PATH, Failure::kNeverCurrent, true},
      {"video render without GLX", WINRENDER_PLUGIN_PATH, Failure::kNoGlx, true},
      {"document render without GLX", LAYERPAINT_PLUGIN_PATH, Failure::kNoGlx, false},
      {"whiteboard render without GLX", BOARDPAINT_PLUGIN_PATH, Failure::kNoGlx, false},
  };
  const std::string glx_display = env_or_empty("DISPLAY");
  const std::string glx_authority = env_or_empty("XAUTHORITY");
  const std::string noglx_display = env_or_empty("REPLAYER_NOGLX_DISPLAY");
  const std::string noglx_authority = env_or_empty("REPLAYER_NOGLX_XAUTHORITY");
  ASSERT_FALSE(glx_display.empty()) << "needs the test service xvfb";
  ASSERT_FALSE(noglx_display.empty() || noglx_authority.empty()) << "needs the test service xvfb_noglx";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool no_glx = c.failure == Failure::kNoGlx;
    const CaseEnvironment environment(no_glx ? noglx_display : glx_display,
                                      no_glx ? noglx_authority : glx_authority, !no_glx);
    winrender::testing::XTestWindow window(320, 240);
    ASSERT_TRUE(window.ok());
    plat::Error error;
    const plat::Module& module = plugin(c.plugin, error);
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

// Found by the renders' set-up among this program's exports
// (glx::kSetUpNeverCurrentHook).
extern "C" __attribute__((visibility("default"))) bool replayer_test_set_up_never_current() {
  return g_never_current.load();
}
