#include "plugin/screengrab/x_source.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "avcore/tracelog/trace_log.h"

namespace screengrab {

namespace {

// Catches X errors of our connections: each connection's latest error code
// is kept for the thread that owns it to look at after an XSync. Errors of
// other connections go to the handler that was installed before ours (the
// host's, or Xlib's default).
class ErrorTrap {
 public:
  static ErrorTrap& instance() {
    static ErrorTrap* trap = new ErrorTrap();
    return *trap;
  }
  void add(Display* display) {
    std::lock_guard lock(mutex_);
    std::call_once(installed_, [this] { previous_ = XSetErrorHandler(&ErrorTrap::handle); });
    errors_[display] = 0;
  }
  void remove(Display* display) {
    std::lock_guard lock(mutex_);
    errors_.erase(display);
  }
  // The error code seen since the last take, 0 for none; clears it.
  int take(Display* display) {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(display);
    if (it == errors_.end()) return 0;
    return std::exchange(it->second, 0);
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    ErrorTrap& self = instance();
    XErrorHandler previous = nullptr;
    {
      std::lock_guard lock(self.mutex_);
      auto it = self.errors_.find(display);
      if (it != self.errors_.end()) {
        it->second = event->error_code;
        return 0;
      }
      previous = self.previous_;
    }
    return previous != nullptr ? previous(display, event) : 0;
  }

  std::mutex mutex_;
  std::once_flag installed_;
  std::map<Display*, int> errors_;  // guarded by mutex_
  XErrorHandler previous_ = nullptr;
};

struct WindowProperty {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned char* data = nullptr;
  ~WindowProperty() {
    if (data != nullptr) XFree(data);
  }
};

bool ReadProperty(Display* d, Window w, Atom name, WindowProperty* p) {
  unsigned long after = 0;
  int status = XGetWindowProperty(d, w, name, 0, 1024, False, AnyPropertyType, &p->type,
                                  &p->format, &p->count, &after, &p->data);
  return status == Success && p->data != nullptr && p->count > 0;
}

// The 32-bit items of a format-32 property (Xlib hands them as longs).
std::vector<long> LongItems(Display* d, Window w, Atom name) {
  WindowProperty p;
  if (!ReadProperty(d, w, name, &p) || p.format != 32) return {};
  const long* items = reinterpret_cast<const long*>(p.data);
  return std::vector<long>(items, items + p.count);
}

}  // namespace

struct XSource::State {
  Display* display = nullptr;
  Window root = 0;
  int screen = 0;
  bool shm = false;
  bool composite = false;
  std::set<Window> redirected;
  // One shared-memory segment, grown when a read needs more; each read
  // lays an image header of its own size over it.
  XShmSegmentInfo shm_info{};
  size_t shm_size = 0;  // 0: no segment attached

  Atom net_wm_state = 0, state_hidden = 0, max_vert = 0, max_horz = 0;
  Atom frame_extents = 0, workarea = 0, wm_state = 0, net_wm_name = 0, utf8 = 0;
  Atom window_type = 0, net_wm_pid = 0, active_window = 0;
  std::vector<Atom> own_types;

  ~State() {
    if (display == nullptr) return;
    DropSegment();
    for (Window w : redirected) XCompositeUnredirectWindow(display, w, CompositeRedirectAutomatic);
    XSync(display, False);
    ErrorTrap::instance().remove(display);
    XCloseDisplay(display);
  }

  void DropSegment() {
    if (shm_size == 0) return;
    XShmDetach(display, &shm_info);
    XSync(display, False);
    shmdt(shm_info.shmaddr);
    shm_size = 0;
  }

  // A segment of at least `bytes`; false (and shm turned off) when the
  // server cannot attach one (a remote display).
  bool EnsureSegment(size_t bytes) {
    if (shm_size >= bytes) return true;
    DropSegment();
    shm_info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info.shmid < 0) return false;
    void* address = shmat(shm_info.shmid, nullptr, 0);
    // Removed now: the segment goes when both sides have detached.
    shmctl(shm_info.shmid, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return false;
    shm_info.shmaddr = static_cast<char*>(address);
    shm_info.readOnly = False;
    XShmAttach(display, &shm_info);
    XSync(display, False);
    if (Failed()) {
      shmdt(shm_info.shmaddr);
      shm = false;
      LogWarrning("[ZRWindowCapture] : MIT-SHM cannot attach, reading with XGetImage");
      return false;
    }
    shm_size = bytes;
    return true;
  }

  bool Failed() { return ErrorTrap::instance().take(display) != 0; }

  // The child of the root that holds `w` (its frame under a window manager).
  Window TopLevelOf(Window w) {
    for (;;) {
      Window root_return = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, w, &root_return, &parent, &children, &count)) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root_return || parent == 0) return w;
      w = parent;
    }
  }

  // The client window inside a top-level window: the window itself when it
  // has WM_STATE (or nobody set one), else its first child that has.
  Window ClientOf(Window top) {
    WindowProperty p;
    if (ReadProperty(display, top, wm_state, &p)) return top;
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = top;
    if (XQueryTree(display, top, &root_return, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count; ++i) {
        WindowProperty c;
        if (ReadProperty(display, children[i], wm_state, &c)) {
          found = children[i];
          break;
        }
      }
      if (children != nullptr) XFree(children);
    }
    return found;
  }

  std::vector<Window> StackedTopLevels() {
    Window root_return = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> out;
    if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return out;
    out.assign(children, children + count);  // bottom first
    if (children != nullptr) XFree(children);
    return out;
  }

  std::string Title(Window w) {
    WindowProperty p;
    if (ReadProperty(display, w, net_wm_name, &p) && p.format == 8)
      return std::string(reinterpret_cast<const char*>(p.data), p.count);
    char* name = nullptr;
    std::string title;
    if (XFetchName(display, w, &name) && name != nullptr) title = name;
    if (name != nullptr) XFree(name);
    return title;
  }

  long Pid(Window w) {
    std::vector<long> items = LongItems(display, w, net_wm_pid);
    return items.empty() ? 0 : items[0];
  }

  // A window of the target's own: transient for it, or a menu or tooltip
  // of the same process.
  bool IsOwnWindow(Window client, Window target, long target_pid) {
    Window owner = 0;
    if (XGetTransientForHint(display, client, &owner) && owner == target) return true;
    if (target_pid == 0 || Pid(client) != target_pid) return false;
    for (long type : LongItems(display, client, window_type))
      if (std::find(own_types.begin(), own_types.end(), static_cast<Atom>(type)) != own_types.end())
        return true;
    return false;
  }

  // Redirected windows are watched for their end: a destroyed window's id
  // may be handed to a new window, which must be redirected in its turn.
  void Redirect(Window top) {
    if (!composite || redirected.count(top) != 0) return;
    XSelectInput(display, top, StructureNotifyMask);
    XCompositeRedirectWindow(display, top, CompositeRedirectAutomatic);
    redirected.insert(top);
  }

  // Takes the windows destroyed since the last read out of `redirected`;
  // other events on this connection mean nothing to the source.
  void ForgetDestroyed() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == DestroyNotify) redirected.erase(event.xdestroywindow.window);
    }
  }

  // Reads `w`×`h` pixels at (x, y) of `drawable` (of `depth`) into `dst`
  // (rows of `stride` bytes). False on an X error or a non-32-bit image.
  bool ReadArea(Drawable drawable, int depth, Visual* visual, int x, int y, int w, int h,
                uint8_t* dst, int stride) {
    XImage* image = nullptr;
    if (shm) {
      image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &shm_info,
                              unsigned(w), unsigned(h));
      if (image != nullptr && EnsureSegment(size_t(image->bytes_per_line) * h)) {
        // A header over the segment: XDestroyImage frees the header only.
        image->data = shm_info.shmaddr;
        XShmGetImage(display, drawable, image, x, y, AllPlanes);
        XSync(display, False);
        if (Failed()) {
          XDestroyImage(image);
          return false;
        }
      } else if (image != nullptr) {
        XDestroyImage(image);
        image = nullptr;
      }
    }
    if (image == nullptr) {
      image = XGetImage(display, drawable, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
      XSync(display, False);
      if (Failed() || image == nullptr) {
        if (image != nullptr) XDestroyImage(image);
        return false;
      }
    }
    bool ok = image->bits_per_pixel == 32 && image->width == w && image->height == h;
    if (ok) {
      for (int row = 0; row < h; ++row)
        std::memcpy(dst + size_t(row) * stride, image->data + size_t(row) * image->bytes_per_line,
                    size_t(w) * 4);
    }
    XDestroyImage(image);
    return ok;
  }

  // Draws top-level window `top` where it overlaps `rect` into `frame`.
  // False when it cannot be read.
  bool DrawWindow(Window top, const Rect& rect, uint8_t* frame) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, top, &a) || Failed()) return false;
    if (a.map_state != IsViewable) return false;
    int full_w = a.width + 2 * a.border_width, full_h = a.height + 2 * a.border_width;
    Rect area{std::max(rect.left, a.x), std::max(rect.top, a.y),
              std::min(rect.right, a.x + full_w), std::min(rect.bottom, a.y + full_h)};
    if (area.width() <= 0 || area.height() <= 0) return true;
    uint8_t* dst = frame + (size_t(area.top - rect.top) * rect.width() + (area.left - rect.left)) * 4;
    int stride = rect.width() * 4;
    if (!composite) {
      return ReadArea(top, a.depth, a.visual, area.left - a.x, area.top - a.y, area.width(),
                      area.height(), dst, stride);
    }
    Redirect(top);
    Pixmap pixmap = XCompositeNameWindowPixmap(display, top);
    XSync(display, False);
    if (Failed()) return false;
    bool ok = ReadArea(pixmap, a.depth, a.visual, area.left - a.x, area.top - a.y, area.width(),
                       area.height(), dst, stride);
    XFreePixmap(display, pixmap);
    XSync(display, False);
    Failed();
    return ok;
  }
};

XSource::XSource(std::unique_ptr<State> state) : s_(std::move(state)) {}
XSource::~XSource() = default;

std::unique_ptr<XSource> XSource::Open(XExtensions use) {
  XInitThreads();
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(nullptr);
  if (s->display == nullptr) return nullptr;
  ErrorTrap::instance().add(s->display);
  Display* d = s->display;
  s->screen = DefaultScreen(d);
  s->root = RootWindow(d, s->screen);
  s->shm = use.shm && XShmQueryExtension(d);
  int event_base = 0, error_base = 0, major = 0, minor = 2;
  s->composite = use.composite && XCompositeQueryExtension(d, &event_base, &error_base) &&
                 XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
  if (!s->composite) LogWarrning("[ZRWindowCapture] : no XComposite, covering windows are captured");
  s->net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
  s->state_hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
  s->max_vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  s->max_horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  s->frame_extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  s->workarea = XInternAtom(d, "_NET_WORKAREA", False);
  s->wm_state = XInternAtom(d, "WM_STATE", False);
  s->net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  s->utf8 = XInternAtom(d, "UTF8_STRING", False);
  s->window_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  s->net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  s->active_window = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  for (const char* type : {"_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                           "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                           "_NET_WM_WINDOW_TYPE_COMBO"})
    s->own_types.push_back(XInternAtom(d, type, False));
  return std::unique_ptr<XSource>(new XSource(std::move(s)));
}

void XSource::ScreenSize(int* width, int* height) {
  Display* d = s_->display;
  *width = DisplayWidth(d, s_->screen);
  *height = DisplayHeight(d, s_->screen);
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base)) return;
  RROutput primary = XRRGetOutputPrimary(d, s_->root);
  if (primary == 0) return;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, s_->root);
  if (resources == nullptr) return;
  XRROutputInfo* output = XRRGetOutputInfo(d, resources, primary);
  if (output != nullptr && output->crtc != 0) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, resources, output->crtc);
    if (crtc != nullptr && crtc->width > 0 && crtc->height > 0) {
      *width = int(crtc->width);
      *height = int(crtc->height);
    }
    if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
  }
  if (output != nullptr) XRRFreeOutputInfo(output);
  XRRFreeScreenResources(resources);
  XSync(d, False);
  s_->Failed();
}

int XSource::TaskbarHeight(int screen_height) {
  std::vector<long> area = LongItems(s_->display, s_->root, s_->workarea);
  if (area.size() < 4) return 0;
  long below = screen_height - (area[1] + area[3]);
  return below > 0 && below < screen_height ? int(below) : 0;
}

TargetState XSource::QueryTarget(uint64_t target, TargetInfo* info) {
  Display* d = s_->display;
  Window w = static_cast<Window>(target);
  s_->Failed();  // nothing left over from an earlier call
  XWindowAttributes a{};
  Status got = XGetWindowAttributes(d, w, &a);
  if (s_->Failed() || !got) return TargetState::kGone;
  if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return TargetState::kNotShown;
  bool hidden = false, vert = false, horz = false;
  for (long item : LongItems(d, w, s_->net_wm_state)) {
    Atom atom = static_cast<Atom>(item);
    hidden |= atom == s_->state_hidden;
    vert |= atom == s_->max_vert;
    horz |= atom == s_->max_horz;
  }
  if (hidden) return TargetState::kNotShown;
  int x = 0, y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(d, w, s_->root, 0, 0, &x, &y, &child) || s_->Failed())
    return TargetState::kGone;
  Rect r{x, y, x + a.width, y + a.height};
  std::vector<long> extents = LongItems(d, w, s_->frame_extents);
  if (extents.size() >= 4) {
    r.left -= int(extents[0]);
    r.right += int(extents[1]);
    r.top -= int(extents[2]);
    r.bottom += int(extents[3]);
  }
  if (s_->Failed()) return TargetState::kGone;
  info->bounds = r;
  info->maximised = vert && horz;
  return TargetState::kShown;
}

bool XSource::GrabTarget(uint64_t target, const Rect& rect, std::vector<uint8_t>* bgra) {
  s_->ForgetDestroyed();
  Window w = static_cast<Window>(target);
  bgra->assign(size_t(rect.width()) * rect.height() * 4, 0);
  s_->Failed();
  Window top = s_->TopLevelOf(w);
  if (top == 0 || s_->Failed()) return false;
  if (!s_->DrawWindow(top, rect, bgra->data())) return false;
  long pid = s_->Pid(w);
  std::vector<Window> stack = s_->StackedTopLevels();
  auto it = std::find(stack.begin(), stack.end(), top);
  if (it == stack.end()) return true;
  for (++it; it != stack.end(); ++it) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(s_->display, *it, &a) || s_->Failed()) continue;
    if (a.map_state != IsViewable) continue;
    Window client = s_->ClientOf(*it);
    bool own = s_->IsOwnWindow(client, w, pid);
    if (s_->Failed() || !own) continue;
    s_->DrawWindow(*it, rect, bgra->data());
  }
  return true;
}

bool XSource::GrabScreen(const Rect& rect, std::vector<uint8_t>* bgra) {
  s_->ForgetDestroyed();
  bgra->assign(size_t(rect.width()) * rect.height() * 4, 0);
  std::vector<Window> stack = s_->StackedTopLevels();
  std::vector<bool> excluded(stack.size(), false);
  bool any = false;
  for (size_t i = 0; i < stack.size(); ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(s_->display, stack[i], &a) || s_->Failed()) continue;
    if (a.map_state != IsViewable) continue;
    std::string title = s_->Title(s_->ClientOf(stack[i]));
    s_->Failed();
    for (const char* name : kExcludedTitles) {
      if (title == name) excluded[i] = any = true;
    }
  }
  if (!any || !s_->composite) {
    XWindowAttributes a{};
    XGetWindowAttributes(s_->display, s_->root, &a);
    return s_->ReadArea(s_->root, a.depth, a.visual, rect.left, rect.top, rect.width(),
                        rect.height(), bgra->data(), rect.width() * 4);
  }
  for (size_t i = 0; i < stack.size(); ++i) {
    if (!excluded[i]) s_->DrawWindow(stack[i], rect, bgra->data());
  }
  return true;
}

void XSource::Describe(uint64_t window, std::string* title, std::string* class_name) {
  title->clear();
  class_name->clear();
  if (window == 0) return;
  Window w = static_cast<Window>(window);
  *title = s_->Title(w).substr(0, 200);
  XClassHint hint{};
  if (XGetClassHint(s_->display, w, &hint)) {
    if (hint.res_class != nullptr) *class_name = std::string(hint.res_class).substr(0, 200);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  XSync(s_->display, False);
  s_->Failed();
}

size_t XSource::redirected_windows() const { return s_->redirected.size(); }

void XSource::Activate(uint64_t window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(window);
  event.xclient.message_type = s_->active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // a pager's request: honoured as the user's
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(s_->display, s_->root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(s_->display, False);
  s_->Failed();
}

}  // namespace screengrab
