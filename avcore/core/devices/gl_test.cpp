// GLEW must come before any GL header; no Qt header may follow X11's.
#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <mutex>

#include "avcore/core/devices/gl_test.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

namespace {

// The window's visual must carry what the renders draw with.
bool VisualFits(Display* display, XVisualInfo* visual) {
  // A failed query gives -1, which fails each of the comparisons below.
  auto get = [&](int attribute) {
    int value = 0;
    return glXGetConfig(display, visual, attribute, &value) == 0 ? value : -1;
  };
  return get(GLX_USE_GL) == 1 && get(GLX_RGBA) == 1 && get(GLX_DOUBLEBUFFER) == 1 && get(GLX_RED_SIZE) >= 8 &&
         get(GLX_GREEN_SIZE) >= 8 && get(GLX_BLUE_SIZE) >= 8 && get(GLX_DEPTH_SIZE) >= 24 &&
         get(GLX_STENCIL_SIZE) >= 8;
}

// Swallows X errors of the test (a window that is gone) instead of ending
// the process through Xlib's default handler.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Tries the steps a render needs on the given window and returns 0 or the step that failed: 1 no
// window, 2 display, window or visual, 3 creating the context, 4 making it current, 5 GLEW, 6
// missing GL features.
int GlWindowTest(ZRWindowHandle window) {
  if (window == 0) {
    std::printf("displayWindow is NULL\n");
    return 1;
  }
  // Xlib wants this call before others when several threads use it, so it comes before the display
  // is opened.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    LogError("[Device] : setupPixelFormat ChoosePixelFormat Failed.");
    std::printf("setupPixelFormat failed\n");
    return 2;
  }
  // The handler applies to the whole process, so the previous one is kept and put back at the end.
  XErrorHandler previous = XSetErrorHandler(&IgnoreXError);
  int result = 0;
  XVisualInfo* visual = nullptr;
  GLXContext context = nullptr;
  // Runs once; `break` jumps to the shared cleanup below, which frees only what was created.
  do {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, static_cast<Window>(window), &attributes)) {
      LogError("[Device] : setupPixelFormat ChoosePixelFormat Failed.");
      result = 2;
      break;
    }
    // A window's visual is fixed when it is created, so the context is built for that visual
    // instead of a freely chosen one.
    XVisualInfo wanted{};
    wanted.visualid = XVisualIDFromVisual(attributes.visual);
    int found = 0;
    visual = XGetVisualInfo(display, VisualIDMask, &wanted, &found);
    if (visual == nullptr || found < 1 || !VisualFits(display, visual)) {
      LogError("[Device] : setupPixelFormat SetPixelFormat Failed.");
      result = 2;
      break;
    }
    context = glXCreateContext(display, visual, nullptr, True);
    if (context == nullptr) {
      std::printf("wglCreateContext failed\n");
      result = 3;
      break;
    }
    if (!glXMakeCurrent(display, static_cast<GLXDrawable>(window), context)) {
      std::printf("wglMakeCurrent failed\n");
      result = 4;
      break;
    }
    const GLubyte* version = glGetString(GL_VERSION);
    LogMessage("[Device] : OpenGL version %s", version ? reinterpret_cast<const char*>(version) : "(none)");
    // GLEW looks up its functions through the current context, so this can only follow
    // glXMakeCurrent().
    if (glewInit() != GLEW_OK) {
      std::printf("init GLEW error!\n");
      result = 5;
    } else if (!glewIsSupported("GL_VERSION_2_0 GL_VERSION_1_5 GL_ARB_multitexture GL_ARB_vertex_buffer_object")) {
      std::printf("glewIsSupported error!\n");
      result = 6;
    }
    // Released first, because GLX puts off destroying a context while it is current.
    glXMakeCurrent(display, None, nullptr);
  } while (false);
  if (result == 2) std::printf("setupPixelFormat failed\n");
  if (context != nullptr) glXDestroyContext(display, context);
  if (visual != nullptr) XFree(visual);
  // Waits until the server has handled all requests, so that late errors still reach
  // IgnoreXError() and not the restored handler.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  std::fflush(stdout);
  return result;
}

}  // namespace avcore
