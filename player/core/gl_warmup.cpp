#include "player/core/gl_warmup.h"

#include <GL/glx.h>
#include <X11/Xlib.h>

GlWarmUp::GlWarmUp()
    : thread_([] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return;
        int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, None};
        // Choosing a visual initialises GLX on the display, which loads
        // the driver; a context is what a render makes first.
        XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
        if (visual == nullptr) return;
        if (GLXContext context = glXCreateContext(display, visual, nullptr, True); context != nullptr) {
          glXDestroyContext(display, context);
        }
        XFree(visual);
      }) {}

GlWarmUp::~GlWarmUp() {
  if (thread_.joinable()) thread_.join();
}
