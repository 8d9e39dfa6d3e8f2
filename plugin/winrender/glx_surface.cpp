// GLEW must come before any other GL header.
#include <GL/glew.h>

#include "plugin/winrender/glx_surface.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "avcore/tracelog/trace_log.h"

namespace winrender {

namespace {

// X errors on the renders' own connections (a window destroyed under a
// running render gives BadWindow and BadDrawable) are logged and ignored;
// errors on every other connection of the process go to the handler that
// was installed before ours (the host's, or Xlib's default).
class XErrorRouter {
 public:
  // One router serves the whole process because Xlib has a single error handler for all
  // connections.
  static XErrorRouter& instance() {
    static XErrorRouter router;
    return router;
  }
  void add(Display* display) {
    std::lock_guard lock(mutex_);
    // Installed on the first add and left in place, so `previous_` is written once and cannot come
    // to point at our own handler through a second add.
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
    // Stays null for a display of ours, which is what sends the error to the log below instead of
    // to the other handler.
    XErrorHandler previous = nullptr;
    {
      std::lock_guard lock(self.mutex_);
      if (self.displays_.count(display) == 0) previous = self.previous_;
    }
    // Called with the lock released, so that a handler that takes long, or ends the process as
    // Xlib's default does, does not hold the mutex.
    if (previous != nullptr) return previous(display, event);
    LogDebug("[ZRWinVideoRender] : X error %d on request %d ignored", event->error_code,
             event->request_code);
    return 0;
  }

  std::mutex mutex_;
  std::once_flag installed_;
  std::set<Display*> displays_;  // guarded by mutex_
  XErrorHandler previous_ = nullptr;
};

// With `mirror` at 1 the texture coordinate passes unchanged; with any other value x is flipped,
// so 0.25 samples at 0.75.
const char* kVertexShader = R"(
attribute vec4 vPosition;
attribute vec2 a_texCoord;
uniform int mirror;
varying vec2 tc;
void main() {
  gl_Position = vPosition;
  if (mirror == 1)
    tc = a_texCoord;
  else
    tc = vec2(1.0 - a_texCoord.x, a_texCoord.y);
}
)";

// Converts video-range BT.601 YUV to RGB. Luma 16 of 255 comes out near 0 and 235 near 1; chroma
// is centred by taking off 0.5. Alpha is 1, so the picture is opaque under the blending that
// draw() enables.
const char* kFragmentShader = R"(
varying vec2 tc;
uniform sampler2D SamplerY;
uniform sampler2D SamplerU;
uniform sampler2D SamplerV;
uniform sampler2D SamplerM;
uniform sampler2D SamplerMouse;
uniform float isMouse;
void main() {
  if (isMouse != 0.0) {
    gl_FragColor = texture2D(SamplerMouse, tc);
    return;
  }
  float y = 1.16438355 * (texture2D(SamplerY, tc).r - 0.0625);
  float u = texture2D(SamplerU, tc).r - 0.5;
  float v = texture2D(SamplerV, tc).r - 0.5;
  gl_FragColor = vec4(y + 1.596 * v, y - 0.391 * u - 0.813 * v, y + 2.018 * u, 1.0);
}
)";

// Vertex positions (triangle strip) by orientation; the texture
// coordinates are always (0,1) (1,1) (0,0) (1,0).
const GLfloat* vertices_for(int orientation) {
  // Corners run bottom left, bottom right, top left, top right, matching the order of the texture
  // coordinates, so the picture stands upright.
  static const GLfloat k0[] = {-1, -1, 1, -1, -1, 1, 1, 1};
  // The picture's top edge lands on the left of the viewport: a quarter turn counter-clockwise.
  static const GLfloat k90[] = {1, -1, 1, 1, -1, -1, -1, 1};
  static const GLfloat k180[] = {1, 1, -1, 1, 1, -1, -1, -1};
  // Here the top edge lands on the right: a quarter turn clockwise.
  static const GLfloat k270[] = {-1, 1, -1, -1, 1, 1, 1, -1};
  switch (orientation) {
    case 90: return k90;
    case 180: return k180;
    case 270: return k270;
    // Any value other than 90, 180 or 270 draws upright.
    default: return k0;
  }
}
// Row 0 of an upload sits at texture y 0, so y is 1 for the bottom corners; otherwise the picture
// would be upside down.
const GLfloat kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};

// Returns 0 on failure, with the shader already deleted and the compiler's log written out. Needs
// a current context.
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

// Returns the linked program, or 0 after freeing whatever was made. If one shader fails the other
// is still deleted at the end.
GLuint build_program() {
  GLuint vertex = compile_shader(GL_VERTEX_SHADER, kVertexShader);
  GLuint fragment = compile_shader(GL_FRAGMENT_SHADER, kFragmentShader);
  GLuint program = 0;
  if (vertex != 0 && fragment != 0) program = glCreateProgram();
  if (program != 0) {
    glAttachShader(program, vertex);
    glAttachShader(program, fragment);
    // Attribute locations take effect at link time, so they are bound before glLinkProgram; draw()
    // relies on 0 for positions and 1 for texture coordinates.
    glBindAttribLocation(program, 0, "vPosition");
    glBindAttribLocation(program, 1, "a_texCoord");
    glLinkProgram(program);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok) {
      char log[1024] = {0};
      glGetProgramInfoLog(program, sizeof log, nullptr, log);
      LogError("[ZRWinVideoRender: buildProgram Could not link program:%s", log);
      glDeleteProgram(program);
      program = 0;
    }
  }
  // A shader attached to a program is only marked for deletion and lives as long as the program
  // needs it.
  if (vertex != 0) glDeleteShader(vertex);
  if (fragment != 0) glDeleteShader(fragment);
  return program;
}

// GLEW's entry points are process-wide: bind them once, under a lock.
bool init_glew_once() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  // A failed attempt leaves `done` false, so the next surface tries again. The calling thread must
  // have a context current.
  if (!done) {
    // Makes GLEW look up entry points even for extensions the driver does not advertise.
    glewExperimental = GL_TRUE;
    GLenum result = glewInit();
    // GLEW 2.2 reports "no GLX display" (4) on some set-ups though the core
    // entry points are bound; the capability test below decides.
    done = result == GLEW_OK || glCreateShader != nullptr;
  }
  return done;
}

}  // namespace

// Owns the connection and the context. Members start out empty and the destructor copes with a
// half-built state, so create() can return early at any step without its own clean-up.
struct GlxSurface::State {
  Display* display = nullptr;
  Window window = 0;
  // Stays 0 when the window sits directly under the root or the tree query fails.
  Window parent = 0;
  GLXContext context = nullptr;
  bool double_buffered = true;
  GLuint program = 0;
  GLuint textures[3] = {0, 0, 0};
  // Size of the textures' present storage; the initial 0 x 0 makes the first draw allocate it.
  int texture_width = 0;
  int texture_height = 0;
  GLint sampler[3] = {-1, -1, -1};
  GLint is_mouse = -1;
  // Once set it is never cleared, so a surface whose window went away stays unusable.
  bool destroyed = false;
  // Limits the warning in draw() to one per surface.
  bool warned_gone = false;
  bool known = false;  // width, height and visible hold the last answer
  int width = 0;
  int height = 0;
  bool visible = false;

  ~State() {
    if (display == nullptr) return;
    if (context != nullptr) {
      // The GL names go with the context; make it current here only when no
      // other thread can hold it (the owner guarantees that).
      glXDestroyContext(display, context);
    }
    XErrorRouter::instance().remove(display);
    XCloseDisplay(display);
  }
};

GlxSurface::GlxSurface(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it.
GlxSurface::~GlxSurface() = default;

// The order matters: connection, error routing, window checks, context, GLEW, then shaders, as
// each step needs the ones before it. On failure the unique_ptr releases what was built.
std::unique_ptr<GlxSurface> GlxSurface::create(uint64_t window, int mirror_off) {
  // Turns on Xlib's locking before the connection opens, since it is made on one thread and used
  // on another.
  XInitThreads();
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(nullptr);
  if (s->display == nullptr) {
    LogError("[ZRWinVideoRender] : cannot open the X display");
    return nullptr;
  }
  // Done before the first request that names the window: a bad id then gives an ignored BadWindow
  // and a zero return below, instead of reaching the process's other handler.
  XErrorRouter::instance().add(s->display);
  s->window = static_cast<Window>(window);

  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(s->display, s->window, &attributes)) {
    LogError("[ZRWinVideoRender] : invalid display window, not a window handle");
    return nullptr;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(s->display, s->window, &root, &parent, &children, &count)) {
    // Only the parent is wanted, but Xlib allocates the child list and the caller has to free it.
    if (children != nullptr) XFree(children);
    if (parent != root) s->parent = parent;
  }

  // The context must use the window's own visual.
  XVisualInfo wanted{};
  // Visual id and screen together select the very visual the window was created with; a context of
  // a different one could fail to bind to it.
  wanted.visualid = XVisualIDFromVisual(attributes.visual);
  wanted.screen = XScreenNumberOfScreen(attributes.screen);
  int found = 0;
  XVisualInfo* visual = XGetVisualInfo(s->display, VisualIDMask | VisualScreenMask, &wanted, &found);
  int use_gl = 0, double_buffer = 0;
  // glXGetConfig returns 0 on success, so a nonzero result counts as no GL support. The null test
  // comes first to guard the call.
  if (visual == nullptr || glXGetConfig(s->display, visual, GLX_USE_GL, &use_gl) != 0 || !use_gl) {
    LogError("[ZRWinVideoRender] : setupPixelFormat ChoosePixelFormat Failed, error[%d]",
             visual == nullptr ? 0 : int(visual->visualid));
    LogError("[ZRWinVideoRender] : Create setupPixelFormat Failed.");
    if (visual != nullptr) XFree(visual);
    return nullptr;
  }
  glXGetConfig(s->display, visual, GLX_DOUBLEBUFFER, &double_buffer);
  s->double_buffered = double_buffer != 0;
  // No sharing with other contexts; True asks for direct rendering where the server allows it.
  s->context = glXCreateContext(s->display, visual, nullptr, True);
  XFree(visual);
  if (s->context == nullptr) {
    LogError("[ZRWinVideoRender] : Create wglCreateContext Failed, error:%d", 0);
    return nullptr;
  }
  if (!glXMakeCurrent(s->display, s->window, s->context)) {
    LogError("[ZRWinVideoRender] : wglMakeCurrent Failed,inst->mHdc:%p, inst->mHglrc:%p, errorCodec:%d",
             static_cast<void*>(s->display), static_cast<void*>(s->context), 0);
    return nullptr;
  }
  // From here on the context is current on this thread: leave it on every path.
  struct Release {
    // Declared after `s`, so it is destroyed first: on a failed path the context is released from
    // this thread before State destroys it. On success it leaves the context free for the drawing
    // thread.
    Display* display;
    ~Release() { glXMakeCurrent(display, 0, nullptr); }
  } release{s->display};

  const GLubyte* version = glGetString(GL_VERSION);
  LogMessage("[ZRWinVideoRender] : OpenGL Version %s",
             version ? reinterpret_cast<const char*>(version) : "(none)");
  if (!init_glew_once()) {
    LogError("[ZRWinVideoRender] : glewInit failed");
    return nullptr;
  }
  // Every name in the string has to be supported for this to pass.
  if (!glewIsSupported("GL_VERSION_2_0 GL_VERSION_1_5 GL_ARB_multitexture GL_ARB_vertex_buffer_object")) {
    LogError("[ZRWinVideoRender] : Create OpenGL Version is too low, Please Update Video Card Drivers.");
    return nullptr;
  }
  s->program = build_program();
  if (s->program == 0) {
    LogError("[ZRWinVideoRender] : gl_initialize buildProgram Failed");
    LogError("[ZRWinVideoRender] : Create gl_initialize Failed.");
    return nullptr;
  }
  // glUniform calls act on the program in use. It stays in use as part of the context's state, so
  // draw() does not select it again.
  glUseProgram(s->program);
  // Set once here; the mirroring is fixed for the life of the surface.
  glUniform1i(glGetUniformLocation(s->program, "mirror"), mirror_off);
  s->sampler[0] = glGetUniformLocation(s->program, "SamplerY");
  s->sampler[1] = glGetUniformLocation(s->program, "SamplerU");
  s->sampler[2] = glGetUniformLocation(s->program, "SamplerV");
  s->is_mouse = glGetUniformLocation(s->program, "isMouse");
  // Reserves names only; the first draw() gives them storage.
  glGenTextures(3, s->textures);

  // Watch the window (and its parent): size, mapping, exposure, destruction.
  XSelectInput(s->display, s->window, StructureNotifyMask | ExposureMask | VisibilityChangeMask);
  // Unmapping the parent hides the window without an unmap event of its own, so the parent's
  // events are needed to notice it.
  if (s->parent != 0) XSelectInput(s->display, s->parent, StructureNotifyMask);
  // Waits until the server has handled the requests; False keeps events already queued for
  // poll_window.
  XSync(s->display, False);
  return std::unique_ptr<GlxSurface>(new GlxSurface(std::move(s)));
}

bool GlxSurface::make_current() {
  return glXMakeCurrent(s_->display, s_->window, s_->context) == True;
}

void GlxSurface::done_current() { glXMakeCurrent(s_->display, 0, nullptr); }

GlxSurface::WindowState GlxSurface::poll_window() {
  WindowState state;
  // The first call always asks for the attributes, as no event may have arrived yet.
  bool refresh = !s_->known;
  // XPending does not wait, while XNextEvent would block on an empty queue.
  while (XPending(s_->display) > 0) {
    XEvent event;
    XNextEvent(s_->display, &event);
    refresh = true;
    switch (event.type) {
      case DestroyNotify:
        // Events of the parent arrive here too, so the id is compared; another window's
        // destruction only causes a refresh.
        if (event.xdestroywindow.window == s_->window) s_->destroyed = true;
        break;
      case Expose:
      case ConfigureNotify:
      case MapNotify:
        // Other events, such as unmapping, refresh the stored state without asking for a redraw.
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
      // IsViewable holds only when the window and all its ancestors are mapped.
      s_->visible = attributes.map_state == IsViewable;
      s_->known = true;
    } else {
      // A window that cannot be queried is treated as gone, even if no DestroyNotify was seen.
      s_->destroyed = true;
    }
  }
  state.destroyed = s_->destroyed;
  if (!s_->destroyed) {
    state.width = s_->width;
    state.height = s_->height;
    state.visible = s_->visible;
  }
  return state;
}

// Expects the context to be current on this thread. It learns that the window is gone from
// poll_window, so that should run first.
void GlxSurface::draw(const I420Picture& picture, const Viewport& viewport, int orientation) {
  if (s_->destroyed) {
    if (!s_->warned_gone) {
      LogWarrning("Display window may be destroyed, we own an invalid window handle");
      s_->warned_gone = true;
    }
    return;
  }
  glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
  int w = picture.width, h = picture.height;
  const uint8_t* planes[3] = {picture.y(), picture.u(), picture.v()};
  // Chroma planes are halved both ways: 640 x 360 luma goes with two planes of 320 x 180.
  int widths[3] = {w, w / 2, w / 2};
  int heights[3] = {h, h / 2, h / 2};
  // Rows of the chroma planes are not 4-byte aligned for most widths.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Storage is reallocated only when the size changes; otherwise the pixels are replaced in place.
  bool resize = w != s_->texture_width || h != s_->texture_height;
  for (int i = 0; i < 3; ++i) {
    glActiveTexture(GL_TEXTURE0 + i);
    glBindTexture(GL_TEXTURE_2D, s_->textures[i]);
    if (resize) {
      glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, widths[i], heights[i], 0, GL_LUMINANCE,
                   GL_UNSIGNED_BYTE, planes[i]);
      // These settings stay with the texture. The default minifying filter expects mipmaps, and
      // without them the texture could not be sampled.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
      glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, widths[i], heights[i], GL_LUMINANCE,
                      GL_UNSIGNED_BYTE, planes[i]);
    }
    // Plane i is bound to texture unit i, and its sampler is pointed at that same unit.
    glUniform1i(s_->sampler[i], i);
  }
  // Recorded only after the loop, since `resize` has to hold for all three planes.
  s_->texture_width = w;
  s_->texture_height = h;

  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glClearColor(0, 0, 0, 0);
  // A clear ignores the viewport, so the borders around the picture turn black as well.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // No buffer object is bound, so GL reads these arrays from memory at the draw call; they are
  // static and still valid then.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, vertices_for(orientation));
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, kTexCoords);
  glEnableVertexAttribArray(1);
  // Zero selects the shader's YUV branch.
  glUniform1f(s_->is_mouse, 0.0f);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glFlush();
  // A single-buffered window has nothing to swap, so the drawing is waited for instead.
  if (s_->double_buffered)
    glXSwapBuffers(s_->display, s_->window);
  else
    glFinish();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace winrender
