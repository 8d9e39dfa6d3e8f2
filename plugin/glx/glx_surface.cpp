// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/glx/glx_surface.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "avcore/tracelog/trace_log.h"

namespace glx {

namespace {

// X errors on the renders' own connections (a window destroyed under a
// running render gives BadWindow and BadDrawable) are logged and ignored;
// errors on every other connection of the process go to the handler that
// was installed before ours (the host's, or Xlib's default).
class XErrorRouter {
 public:
  static XErrorRouter& instance() {
    static XErrorRouter router;
    return router;
  }
  void add(Display* display) {
    std::lock_guard lock(mutex_);
    std::call_once(installed_, [this] { previous_ = XSetErrorHandler(&XErrorRouter::handle); });
    displays_.insert(display);
  }
  void remove(Display* display) {
    std::lock_guard lock(mutex_);
    displays_.erase(display);
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    XErrorRouter& self = instance();
    XErrorHandler previous = nullptr;
    {
      std::lock_guard lock(self.mutex_);
      if (self.displays_.count(display) == 0) previous = self.previous_;
    }
    if (previous != nullptr) return previous(display, event);
    LogDebug("[GLX] : X error %d on request %d ignored", event->error_code,
             event->request_code);
    return 0;
  }

  std::mutex mutex_;
  std::once_flag installed_;
  std::set<Display*> displays_;  // guarded by mutex_
  XErrorHandler previous_ = nullptr;
};

GLuint compile_shader(GLenum type, const char* source) {
  GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {0};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    LogError("error::Could not compile shader %d:%s", int(type), log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

// GLEW's entry points are process-wide: bind them once, under a lock.
bool init_glew_once() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (!done) {
    glewExperimental = GL_TRUE;
    GLenum result = glewInit();
    // GLEW 2.2 reports "no GLX display" (4) on some set-ups though the core
    // entry points are bound; the capability test below decides.
    done = result == GLEW_OK || glCreateShader != nullptr;
  }
  return done;
}

// Mesa loads its GL driver at the first GLX use of a display connection and
// unloads it with the last one. Renders come and go with the streams, so one
// idle connection keeps the driver loaded for the life of the process (as
// the plug-in itself stays loaded): no reload and no thread-pool restart at
// every render creation.
void keep_gl_driver_loaded() {
  static Display* keeper = [] {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return display;
    XErrorRouter::instance().add(display);
    XVisualInfo wanted{};
    wanted.screen = DefaultScreen(display);
    int count = 0;
    XVisualInfo* visuals = XGetVisualInfo(display, VisualScreenMask, &wanted, &count);
    if (visuals != nullptr) {
      int use_gl = 0;
      glXGetConfig(display, visuals, GLX_USE_GL, &use_gl);
      XFree(visuals);
    }
    return display;
  }();
  static_cast<void>(keeper);
}

}  // namespace

struct GlxSurface::State {
  std::string tag;
  Display* display = nullptr;
  Window window = 0;
  Window parent = 0;
  Window root = 0;
  GLXContext context = nullptr;
  XVisualInfo visual{};
  int depth = 0;
  GC gc = nullptr;
  // The GL drawable: a pixmap of the window's size, copied into the window
  // after each frame (see make_current).
  Pixmap pixmap = 0;
  GLXPixmap glx_pixmap = 0;
  int pixmap_width = 0;
  int pixmap_height = 0;
  bool destroyed = false;
  bool warned_gone = false;
  bool known = false;  // the sizes and visible hold the last answer
  int width = 0;
  int height = 0;
  bool visible = false;
  int parent_width = 0;
  int parent_height = 0;
  bool holds_frame = false;  // the pixmap holds the last frame presented

  void drop_pixmap() {
    if (glx_pixmap != 0) glXDestroyGLXPixmap(display, glx_pixmap);
    if (pixmap != 0) XFreePixmap(display, pixmap);
    glx_pixmap = 0;
    pixmap = 0;
    pixmap_width = pixmap_height = 0;
    holds_frame = false;
  }

  ~State() {
    if (display == nullptr) return;
    drop_pixmap();
    if (gc != nullptr) XFreeGC(display, gc);
    // The GL names go with the context; no thread has it current now.
    if (context != nullptr) glXDestroyContext(display, context);
    // Errors of requests still in flight (a copy into a window that is gone)
    // must reach the router before the connection leaves it.
    XSync(display, False);
    XErrorRouter::instance().remove(display);
    XCloseDisplay(display);
  }
};

GlxSurface::GlxSurface(std::unique_ptr<State> state) : s_(std::move(state)) {}
GlxSurface::~GlxSurface() = default;

std::unique_ptr<GlxSurface> GlxSurface::create(uint64_t window, const char* tag,
                                               const std::function<bool()>& setup) {
  std::unique_ptr<GlxSurface> surface = open(window, tag);
  if (!surface || !surface->set_up_gl(setup)) return nullptr;
  return surface;
}

std::unique_ptr<GlxSurface> GlxSurface::open(uint64_t window, const char* tag) {
  XInitThreads();
  auto s = std::make_unique<State>();
  s->tag = tag;
  s->display = XOpenDisplay(nullptr);
  if (s->display == nullptr) {
    LogError("%s : cannot open the X display", tag);
    return nullptr;
  }
  XErrorRouter::instance().add(s->display);
  s->window = static_cast<Window>(window);

  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(s->display, s->window, &attributes)) {
    LogError("%s : invalid display window, not a window handle", tag);
    return nullptr;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(s->display, s->window, &root, &parent, &children, &count)) {
    if (children != nullptr) XFree(children);
    if (parent != root) s->parent = parent;
  }

  // The context must use the window's own visual.
  XVisualInfo wanted{};
  wanted.visualid = XVisualIDFromVisual(attributes.visual);
  wanted.screen = XScreenNumberOfScreen(attributes.screen);
  int found = 0;
  XVisualInfo* visual = XGetVisualInfo(s->display, VisualIDMask | VisualScreenMask, &wanted, &found);
  if (visual == nullptr) {
    LogError("%s : setupPixelFormat ChoosePixelFormat Failed, error[%d]", tag, 0);
    return nullptr;
  }
  s->visual = *visual;
  XFree(visual);
  s->depth = attributes.depth;
  s->root = attributes.root;
  // No GraphicsExpose/NoExpose events: the copy from our own pixmap is
  // always complete, and each event would wake an idle drawing thread.
  XGCValues gc_values{};
  gc_values.graphics_exposures = False;
  s->gc = XCreateGC(s->display, s->window, GCGraphicsExposures, &gc_values);
  s->width = attributes.width;
  s->height = attributes.height;

  // Watch the window (and its parent): size, mapping, exposure, destruction.
  XSelectInput(s->display, s->window, StructureNotifyMask | ExposureMask | VisibilityChangeMask);
  if (s->parent != 0) XSelectInput(s->display, s->parent, StructureNotifyMask);
  XSync(s->display, False);
  return std::unique_ptr<GlxSurface>(new GlxSurface(std::move(s)));
}

bool GlxSurface::set_up_gl(const std::function<bool()>& setup) {
  State& s = *s_;
  if (s.context != nullptr) return true;
  keep_gl_driver_loaded();
  int use_gl = 0;
  if (glXGetConfig(s.display, &s.visual, GLX_USE_GL, &use_gl) != 0 || !use_gl) {
    LogError("%s : setupPixelFormat ChoosePixelFormat Failed, error[%d]", s.tag.c_str(), int(s.visual.visualid));
    return false;
  }
  GLXContext context = glXCreateContext(s.display, &s.visual, nullptr, True);
  if (context == nullptr) {
    LogError("%s : Create wglCreateContext Failed, error:%d", s.tag.c_str(), 0);
    return false;
  }
  if (!glXMakeCurrent(s.display, s.window, context)) {
    LogError("%s : wglMakeCurrent Failed,inst->mHdc:%p, inst->mHglrc:%p, errorCodec:%d", s.tag.c_str(),
             static_cast<void*>(s.display), static_cast<void*>(context), 0);
    glXDestroyContext(s.display, context);
    return false;
  }
  bool done = false;
  {
    // From here on the context is current on this thread: leave it on every path.
    struct Release {
      Display* display;
      ~Release() { glXMakeCurrent(display, 0, nullptr); }
    } release{s.display};

    const GLubyte* version = glGetString(GL_VERSION);
    const GLubyte* vendor = glGetString(GL_VENDOR);
    LogMessage("%s : OpenGL Version %s, Operator: %s", s.tag.c_str(),
               version ? reinterpret_cast<const char*>(version) : "(none)",
               vendor ? reinterpret_cast<const char*>(vendor) : "(none)");
    if (!init_glew_once()) {
      LogError("%s : glewInit failed", s.tag.c_str());
    } else if (!glewIsSupported("GL_VERSION_2_0 GL_VERSION_1_5 GL_ARB_multitexture GL_ARB_vertex_buffer_object")) {
      LogError("%s : OpenGL Version is too low, Please Update Video Card Drivers.", s.tag.c_str());
    } else {
      done = !setup || setup();
    }
  }
  if (!done) {
    glXDestroyContext(s.display, context);
    return false;
  }
  s.context = context;
  return true;
}

// The drawing thread renders into a pixmap of its own and copies it into
// the window, never into the window itself: Mesa's software rasteriser asks
// for the size of its drawable at every frame and takes undefined values
// when the window has been destroyed meanwhile (which the host may do at
// any moment). A pixmap lives as long as we keep it; copying into a window
// that is gone costs one X error, which the error router drops.
bool GlxSurface::make_current() {
  if (s_->context == nullptr) return false;
  return ensure_pixmap(s_->width > 0 ? s_->width : 1, s_->height > 0 ? s_->height : 1);
}

bool GlxSurface::is_current() const {
  return s_->glx_pixmap != 0 && glXGetCurrentContext() == s_->context;
}

bool GlxSurface::ensure_pixmap(int width, int height) {
  State& s = *s_;
  if (s.glx_pixmap != 0 && width == s.pixmap_width && height == s.pixmap_height) return true;
  glXMakeCurrent(s.display, 0, nullptr);
  s.drop_pixmap();
  s.pixmap = XCreatePixmap(s.display, s.root, unsigned(width), unsigned(height),
                           unsigned(s.depth));
  s.glx_pixmap = glXCreateGLXPixmap(s.display, &s.visual, s.pixmap);
  s.pixmap_width = width;
  s.pixmap_height = height;
  XSync(s.display, False);
  if (s.glx_pixmap == 0 || !glXMakeCurrent(s.display, s.glx_pixmap, s.context)) {
    LogError("%s : wglMakeCurrent Failed,inst->mHdc:%p, inst->mHglrc:%p, errorCodec:%d",
             s.tag.c_str(), static_cast<void*>(s.display), static_cast<void*>(s.context), 0);
    s.drop_pixmap();
    return false;
  }
  glDrawBuffer(GL_FRONT);
  glReadBuffer(GL_FRONT);
  return true;
}

void GlxSurface::done_current() {
  glXMakeCurrent(s_->display, 0, nullptr);
  s_->drop_pixmap();
}

GlxSurface::WindowState GlxSurface::poll_window() {
  WindowState state;
  bool refresh = !s_->known;
  while (XPending(s_->display) > 0) {
    XEvent event;
    XNextEvent(s_->display, &event);
    refresh = true;
    switch (event.type) {
      case DestroyNotify:
        if (event.xdestroywindow.window == s_->window) s_->destroyed = true;
        break;
      case Expose:
      case ConfigureNotify:
      case MapNotify:
        state.changed = true;
        break;
      default:
        break;
    }
  }
  // The attributes are asked for again only when an event said something
  // changed: a round trip per pass would cost more than the drawing.
  if (refresh && !s_->destroyed) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(s_->display, s_->window, &attributes)) {
      s_->width = attributes.width;
      s_->height = attributes.height;
      s_->visible = attributes.map_state == IsViewable;
      s_->known = true;
    } else {
      s_->destroyed = true;
    }
    if (s_->parent != 0) {
      XWindowAttributes parent{};
      if (XGetWindowAttributes(s_->display, s_->parent, &parent)) {
        s_->parent_width = parent.width;
        s_->parent_height = parent.height;
      } else {
        s_->parent_width = s_->parent_height = 0;
      }
    }
  }
  state.destroyed = s_->destroyed;
  state.has_parent = s_->parent != 0;
  if (!s_->destroyed) {
    state.width = s_->width;
    state.height = s_->height;
    state.visible = s_->visible;
    state.parent_width = s_->parent_width;
    state.parent_height = s_->parent_height;
  }
  return state;
}

plat::WakeSignal::Woken GlxSurface::wait_for_work(plat::WakeSignal& wake, int timeout_ms) {
  // Events Xlib already read (during a GL call or a round trip) would not
  // make the connection readable again.
  if (XEventsQueued(s_->display, QueuedAfterFlush) > 0) return plat::WakeSignal::Woken::kDescriptor;
  const plat::WakeSignal::Woken woken = wake.wait(ConnectionNumber(s_->display), timeout_ms);
  // Take what arrived off the socket, so that data that is no event
  // (replies for other queues) cannot keep the descriptor readable.
  if (woken == plat::WakeSignal::Woken::kDescriptor) XEventsQueued(s_->display, QueuedAfterReading);
  return woken;
}

bool GlxSurface::begin_frame() {
  if (s_->destroyed || (s_->width > 0 && s_->height > 0 && !ensure_pixmap(s_->width, s_->height))) {
    if (!s_->warned_gone) {
      LogWarrning("Display window may be destroyed, we own an invalid window handle");
      s_->warned_gone = true;
    }
    return false;
  }
  return true;
}

void GlxSurface::present() {
  glFinish();
  copy_to_window();
  s_->holds_frame = true;
}

bool GlxSurface::present_again() {
  // begin_frame drops the pixmap, and the frame with it, for a new size.
  if (!s_->holds_frame || !begin_frame() || !s_->holds_frame) return false;
  copy_to_window();
  return true;
}

void GlxSurface::copy_to_window() {
  XCopyArea(s_->display, s_->pixmap, s_->window, s_->gc, 0, 0, unsigned(s_->pixmap_width),
            unsigned(s_->pixmap_height), 0, 0);
  XFlush(s_->display);
}

unsigned build_program(const char* vertex_source, const char* fragment_source, const char* tag) {
  GLuint vertex = compile_shader(GL_VERTEX_SHADER, vertex_source);
  GLuint fragment = compile_shader(GL_FRAGMENT_SHADER, fragment_source);
  GLuint program = 0;
  if (vertex != 0 && fragment != 0) program = glCreateProgram();
  if (program != 0) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    glBindAttribLocation(program, 0, "vPosition");
    glBindAttribLocation(program, 1, "a_texCoord");
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
      char log[1024] = {0};
      glGetProgramInfoLog(program, sizeof log, nullptr, log);
      LogError("%s buildProgram Could not link program:%s", tag, log);
      glDeleteProgram(program);
      program = 0;
    }
  }
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  return program;
}

}  // namespace glx
