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
#include "plugin/screengrab/top_levels.h"

namespace screengrab {

namespace {

// Catches X errors of our connections: each connection's latest failed
// request (its serial) is kept for the thread that owns it to look at once
// a reply or an XSync has brought the errors in. Errors of other
// connections go to the handler that was installed before ours (the host's,
// or Xlib's default).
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
  // The serial of the latest request that failed, 0 for none.
  unsigned long last_failed(Display* display) {
    std::lock_guard lock(mutex_);
    auto it = errors_.find(display);
    return it == errors_.end() ? 0 : it->second;
  }

 private:
  static int handle(Display* display, XErrorEvent* event) {
    ErrorTrap& self = instance();
    XErrorHandler previous = nullptr;
    {
      std::lock_guard lock(self.mutex_);
      auto it = self.errors_.find(display);
      if (it != self.errors_.end()) {
        it->second = event->serial;
        return 0;
      }
      previous = self.previous_;
    }
    return previous != nullptr ? previous(display, event) : 0;
  }

  std::mutex mutex_;
  std::once_flag installed_;
  std::map<Display*, unsigned long> errors_;  // guarded by mutex_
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
  int root_depth = 0;
  Visual* root_visual = nullptr;
  bool shm = false;
  bool composite = false;
  std::set<Window> redirected;
  std::set<Window> read_now;  // the redirected windows the current picture read
  TopLevels tops;
  // The last target that is not a top-level window itself (a client in its
  // window manager's frame) and what was read of it. The frame is kept
  // until the target or a window between the two is reparented or
  // destroyed, or the frame leaves the table; the rest until an event of
  // the target or of a window between says it changed (or the frame's map
  // state changes), so a picture of it costs no round trip.
  struct Framed {
    Window target = 0, top = 0;
    std::vector<Window> path;     // the target and the windows between it and `top`
    bool geometry_read = false;   // the fields below are current
    bool top_mapped = false;      // the frame's map state when they were read
    int map_state = IsUnmapped;   // the target's
    int dx = 0, dy = 0;           // its inner corner from the frame's inner corner
    int width = 0, height = 0;
    bool properties_read = false;  // `properties` is current
    TargetProperties properties;
  } framed;
  // One shared-memory segment, grown when a read needs more; each read
  // lays an image header of its own size over it.
  XShmSegmentInfo shm_info{};
  size_t shm_size = 0;  // 0: no segment attached
  XImage* image = nullptr;  // the last read's, until the next (ReadImage)

  Atom net_wm_state = 0, state_hidden = 0, max_vert = 0, max_horz = 0;
  Atom frame_extents = 0, workarea = 0, wm_state = 0, net_wm_name = 0, utf8 = 0;
  Atom window_type = 0, net_wm_pid = 0, active_window = 0;
  std::vector<Atom> own_types;

  ~State() {
    if (display == nullptr) return;
    DropImage();
    DropSegment();
    for (Window w : redirected) XCompositeUnredirectWindow(display, w, CompositeRedirectAutomatic);
    XSync(display, False);
    ErrorTrap::instance().remove(display);
    XCloseDisplay(display);
  }

  // The serial of the next request: FailedSince(mark) then tells whether it
  // or a later one failed. Errors come in with a reply or an XSync, and
  // arrive in request order, so one round trip after the requests checks
  // them all.
  unsigned long Mark() { return NextRequest(display); }
  bool FailedSince(unsigned long mark) { return ErrorTrap::instance().last_failed(display) >= mark; }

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
    unsigned long mark = Mark();
    XShmAttach(display, &shm_info);
    XSync(display, False);
    if (FailedSince(mark)) {
      shmdt(shm_info.shmaddr);
      shm = false;
      LogWarrning("[ZRWindowCapture] : MIT-SHM cannot attach, reading with XGetImage");
      return false;
    }
    shm_size = bytes;
    return true;
  }

  // Brings the table of top-level windows up to the events received so
  // far (reading it anew where it lost track).
  void Refresh() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      // A destroyed window's id may be handed to a new window, which must
      // be redirected in its turn.
      if (event.type == DestroyNotify) redirected.erase(event.xdestroywindow.window);
      NoteFramed(event);
      tops.Apply(event);
    }
    if (tops.stale()) tops.Rebuild(display, root);
  }

  // What an event of the framed target or of a window between it and its
  // frame makes out of date.
  void NoteFramed(const XEvent& event) {
    if (framed.top == 0) return;
    if (event.type == PropertyNotify) {
      if (event.xproperty.window == framed.target) framed.properties_read = false;
      return;
    }
    switch (event.type) {
      case ConfigureNotify:
      case GravityNotify:
      case MapNotify:
      case UnmapNotify:
      case ReparentNotify:
      case DestroyNotify:
        break;
      default:
        return;
    }
    // Selected on each window of the path itself (no substructure events
    // there), so the window an event is reported on is the one it is about.
    const Window w = event.xany.window;
    if (std::find(framed.path.begin(), framed.path.end(), w) == framed.path.end()) return;
    if (event.type == ReparentNotify || event.type == DestroyNotify) {
      framed = Framed{};
    } else {
      framed.geometry_read = false;
    }
  }

  // The top-level window that holds `w` (its frame under a window
  // manager); null when `w` is gone.
  TopLevel* TopLevelOf(Window w) {
    if (TopLevel* t = tops.Find(w)) return t;
    if (w == framed.target && framed.top != 0) {
      if (TopLevel* t = tops.Find(framed.top)) return t;
    }
    framed = Framed{};
    // Each window of the path is watched before it is asked for its
    // parent, so a change after the walk is seen.
    XSelectInput(display, w, kWatchMask);
    unsigned long mark = Mark();
    std::vector<Window> path;
    Window top = w;
    for (;;) {
      Window root_return = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display, top, &root_return, &parent, &children, &count)) return nullptr;
      if (children != nullptr) XFree(children);
      if (parent == root_return || parent == 0) break;
      path.push_back(top);
      top = parent;
      XSelectInput(display, top, kWatchMask);
    }
    if (FailedSince(mark)) return nullptr;
    framed.target = w;
    framed.top = top;
    framed.path = std::move(path);
    return tops.Find(top);
  }

  // QueryTarget of the framed target held in `top`, read only where an
  // event made it out of date.
  TargetState QueryFramed(const TopLevel& top, TargetInfo* info) {
    Framed& f = framed;
    unsigned long mark = Mark();
    if (!f.geometry_read || f.top_mapped != top.mapped) {
      XWindowAttributes a{};
      Status got = XGetWindowAttributes(display, f.target, &a);
      Window child = 0;
      int dx = 0, dy = 0;
      Bool placed = got && XTranslateCoordinates(display, f.target, top.id, 0, 0, &dx, &dy, &child);
      if (FailedSince(mark) || !got || !placed) return TargetState::kGone;
      f.map_state = a.map_state;
      f.width = a.width;
      f.height = a.height;
      f.dx = dx;
      f.dy = dy;
      f.top_mapped = top.mapped;
      f.geometry_read = true;
    }
    if (f.map_state != IsViewable || f.width <= 0 || f.height <= 0) return TargetState::kNotShown;
    if (!f.properties_read) {
      if (!ReadProperties(f.target, &f.properties)) return TargetState::kGone;
      f.properties_read = true;
    }
    const TargetProperties& p = f.properties;
    if (p.hidden) return TargetState::kNotShown;
    int x = top.x + top.border + f.dx, y = top.y + top.border + f.dy;
    info->bounds = Rect{x - int(p.extents[0]), y - int(p.extents[2]), x + f.width + int(p.extents[1]),
                        y + f.height + int(p.extents[3])};
    info->maximised = p.maximised_vert && p.maximised_horz;
    return TargetState::kShown;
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

  // What the stacking loops need of `t`'s client, read when it is not
  // current. Property changes of both windows are watched from before the
  // reads, so a change after them makes the next use read again.
  const ClientDescription& Describe(TopLevel& t) {
    if (t.described) return t.description;
    unsigned long mark = Mark();
    XSelectInput(display, t.id, kWatchMask);
    ClientDescription d;
    d.client = ClientOf(t.id);
    if (d.client != t.id) XSelectInput(display, d.client, kWatchMask);
    d.title = Title(d.client);
    Window owner = 0;
    if (XGetTransientForHint(display, d.client, &owner)) d.transient_for = owner;
    d.pid = Pid(d.client);
    for (long type : LongItems(display, d.client, window_type))
      d.own_type |= std::find(own_types.begin(), own_types.end(), static_cast<Atom>(type)) != own_types.end();
    t.description = std::move(d);
    // Read again next time when a window went meanwhile.
    t.described = !FailedSince(mark);
    return t.description;
  }

  // A window of the target's own: transient for it, or a menu or tooltip
  // of the same process.
  static bool IsOwnWindow(const ClientDescription& d, Window target, long target_pid) {
    if (d.transient_for == target) return true;
    return target_pid != 0 && d.pid == target_pid && d.own_type;
  }

  // Window state and frame extents of `w` into *p; false when they could
  // not be read (`w` gone). Whoever keeps them watches `w`'s properties.
  bool ReadProperties(Window w, TargetProperties* p) {
    unsigned long mark = Mark();
    *p = TargetProperties{};
    for (long item : LongItems(display, w, net_wm_state)) {
      Atom atom = static_cast<Atom>(item);
      p->hidden |= atom == state_hidden;
      p->maximised_vert |= atom == max_vert;
      p->maximised_horz |= atom == max_horz;
    }
    std::vector<long> extents = LongItems(display, w, frame_extents);
    if (extents.size() >= 4) std::copy_n(extents.begin(), 4, p->extents);
    return !FailedSince(mark);
  }

  // Window state and frame extents of a target that is a top-level window,
  // read when not current.
  const TargetProperties& ReadTarget(TopLevel& t) {
    if (t.target_read) return t.target;
    XSelectInput(display, t.id, kWatchMask);
    t.target_read = ReadProperties(t.id, &t.target);
    return t.target;
  }

  // Redirected windows are watched for their end (Refresh).
  void Redirect(Window top) {
    if (!composite) return;
    read_now.insert(top);
    if (redirected.count(top) != 0) return;
    XSelectInput(display, top, kWatchMask);
    XCompositeRedirectWindow(display, top, CompositeRedirectAutomatic);
    redirected.insert(top);
  }

  // Ends a picture: the windows it did not read are given back to the
  // server's own drawing (a redirected window costs the server an extra
  // pixmap and copy, and belongs to another program). An error of a
  // window gone meanwhile is caught and counts for no later read, which
  // marks after it.
  void UnredirectUnread() {
    for (auto it = redirected.begin(); it != redirected.end();) {
      if (read_now.count(*it) != 0) {
        ++it;
        continue;
      }
      XCompositeUnredirectWindow(display, *it, CompositeRedirectAutomatic);
      it = redirected.erase(it);
    }
    read_now.clear();
  }

  // Reads `w`×`h` pixels at (x, y) of `drawable` (of `depth`). The image
  // is kept (in the segment with MIT-SHM) until the next read or the end of
  // the source. Null on an X error of this read or of any request since
  // `mark`, or on an image that is not 32-bit or not of the size asked.
  const XImage* ReadImage(unsigned long mark, Drawable drawable, int depth, Visual* visual, int x,
                          int y, int w, int h) {
    DropImage();
    if (shm) {
      image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &shm_info,
                              unsigned(w), unsigned(h));
      if (image != nullptr && EnsureSegment(size_t(image->bytes_per_line) * h)) {
        // A header over the segment: XDestroyImage frees the header only.
        image->data = shm_info.shmaddr;
        // A round trip: the errors of every request before it are in, and
        // the server has written the pixels.
        Status got = XShmGetImage(display, drawable, image, x, y, AllPlanes);
        if (!got || FailedSince(mark)) {
          DropImage();
          return nullptr;
        }
      } else {
        DropImage();
      }
    }
    if (image == nullptr) {
      image = XGetImage(display, drawable, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
      if (image == nullptr || FailedSince(mark)) {
        DropImage();
        return nullptr;
      }
    }
    if (image->bits_per_pixel != 32 || image->width != w || image->height != h ||
        image->bytes_per_line < w * 4) {
      DropImage();
      return nullptr;
    }
    return image;
  }

  void DropImage() {
    if (image != nullptr) XDestroyImage(image);
    image = nullptr;
  }

  // Reads the pixmap of top-level window `t` (redirected first) or, without
  // XComposite, the window itself. `x`, `y` are in the window (border
  // included).
  const XImage* ReadWindow(unsigned long mark, TopLevel& t, int x, int y, int w, int h) {
    if (!composite) return ReadImage(mark, t.id, t.depth, t.visual, x, y, w, h);
    Redirect(t.id);
    // Its errors come in with the read's reply; the pixmap is freed
    // either way (a failed name makes the free fail too, unseen by any
    // later check, which marks after it).
    Pixmap pixmap = XCompositeNameWindowPixmap(display, t.id);
    const XImage* read = ReadImage(mark, pixmap, t.depth, t.visual, x, y, w, h);
    XFreePixmap(display, pixmap);
    return read;
  }

  // Whether top-level window `t` can be read: mapped, with its depth and
  // visual known (read once for a window made after the table was read;
  // they never change).
  bool Readable(TopLevel& t, unsigned long mark) {
    if (!t.mapped) return false;
    if (t.depth != 0) return true;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, t.id, &a) || FailedSince(mark)) return false;
    t.depth = a.depth;
    t.visual = a.visual;
    return true;
  }

  // Draws top-level window `t` where it overlaps `rect` into `frame`;
  // `drawn` (may be null) gets the part of `rect` it covered, empty where
  // it covers nothing. False when it cannot be read.
  bool DrawWindow(TopLevel& t, const Rect& rect, uint8_t* frame, Rect* drawn = nullptr) {
    if (drawn != nullptr) *drawn = Rect{};
    unsigned long mark = Mark();
    if (!Readable(t, mark)) return false;
    const Rect area = Covered(t, rect);
    if (area.width() <= 0 || area.height() <= 0) return true;
    const XImage* read = ReadWindow(mark, t, area.left - t.x, area.top - t.y, area.width(), area.height());
    if (read == nullptr) return false;
    uint8_t* dst = frame + (size_t(area.top - rect.top) * rect.width() + (area.left - rect.left)) * 4;
    const size_t stride = size_t(rect.width()) * 4, row = size_t(area.width()) * 4;
    for (int y = 0; y < area.height(); ++y)
      std::memcpy(dst + y * stride, read->data + size_t(y) * read->bytes_per_line, row);
    if (drawn != nullptr) *drawn = area;
    return true;
  }

  // The part of `rect` that top-level window `t` (border included) covers.
  static Rect Covered(const TopLevel& t, const Rect& rect) {
    const int full_w = t.width + 2 * t.border, full_h = t.height + 2 * t.border;
    return Rect{std::max(rect.left, t.x), std::max(rect.top, t.y), std::min(rect.right, t.x + full_w),
                std::min(rect.bottom, t.y + full_h)};
  }
};

namespace {

// Clears the part of `frame` (the size of `rect`) outside `area`, a part of
// `rect` already drawn (or empty).
void ClearOutside(const Rect& rect, const Rect& area, uint8_t* frame) {
  const size_t row = size_t(rect.width()) * 4;
  if (area.width() <= 0 || area.height() <= 0) {
    std::memset(frame, 0, row * rect.height());
    return;
  }
  const int top = area.top - rect.top, bottom = area.bottom - rect.top;
  const size_t left = size_t(area.left - rect.left) * 4, right = size_t(area.right - rect.left) * 4;
  std::memset(frame, 0, row * top);
  for (int y = top; y < bottom; ++y) {
    std::memset(frame + row * y, 0, left);
    std::memset(frame + row * y + right, 0, row - right);
  }
  std::memset(frame + row * bottom, 0, row * (rect.height() - bottom));
}

// Whether top-level window `t` (border included) overlaps `rect`.
bool Overlaps(const TopLevel& t, const Rect& rect) {
  return t.x < rect.right && t.y < rect.bottom && t.x + t.width + 2 * t.border > rect.left &&
         t.y + t.height + 2 * t.border > rect.top;
}

}  // namespace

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
  s->root_depth = DefaultDepth(d, s->screen);
  s->root_visual = DefaultVisual(d, s->screen);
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
  s_->Refresh();
  if (TopLevel* t = s_->tops.Find(w)) {
    // A top-level target (no window manager): all of it is in the table.
    if (!t->mapped || t->width <= 0 || t->height <= 0) return TargetState::kNotShown;
    const TargetProperties& p = s_->ReadTarget(*t);
    if (p.hidden) return TargetState::kNotShown;
    int x = t->x + t->border, y = t->y + t->border;
    info->bounds = Rect{x - int(p.extents[0]), y - int(p.extents[2]), x + t->width + int(p.extents[1]),
                        y + t->height + int(p.extents[3])};
    info->maximised = p.maximised_vert && p.maximised_horz;
    return TargetState::kShown;
  }
  // A target in its window manager's frame: the frame is in the table, the
  // rest is kept from the events of the target and the windows up to it.
  if (TopLevel* top = s_->TopLevelOf(w); top != nullptr && s_->framed.target == w)
    return s_->QueryFramed(*top, info);
  // Neither (the table does not hold its top-level window yet): asked.
  unsigned long mark = s_->Mark();
  XWindowAttributes a{};
  Status got = XGetWindowAttributes(d, w, &a);
  if (s_->FailedSince(mark) || !got) return TargetState::kGone;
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
  if (!XTranslateCoordinates(d, w, s_->root, 0, 0, &x, &y, &child) || s_->FailedSince(mark))
    return TargetState::kGone;
  Rect r{x, y, x + a.width, y + a.height};
  std::vector<long> extents = LongItems(d, w, s_->frame_extents);
  if (extents.size() >= 4) {
    r.left -= int(extents[0]);
    r.right += int(extents[1]);
    r.top -= int(extents[2]);
    r.bottom += int(extents[3]);
  }
  if (s_->FailedSince(mark)) return TargetState::kGone;
  info->bounds = r;
  info->maximised = vert && horz;
  return TargetState::kShown;
}

bool XSource::GrabTarget(uint64_t target, const Rect& rect, XPicture* picture) {
  picture->data = nullptr;
  const bool ok = ReadTarget(target, rect, picture);
  s_->UnredirectUnread();
  return ok;
}

bool XSource::ReadTarget(uint64_t target, const Rect& rect, XPicture* picture) {
  s_->Refresh();
  Window w = static_cast<Window>(target);
  TopLevel* top = s_->TopLevelOf(w);
  if (top == nullptr || !top->mapped) return false;
  // The target's own windows over the area, lowest first.
  const ClientDescription& own = s_->Describe(*top);
  const long pid = own.client == w ? own.pid : s_->Pid(w);
  std::vector<TopLevel>& stack = s_->tops.stack();
  std::vector<size_t> above;
  bool past_top = false;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (stack[i].id == top->id) {
      past_top = true;
      continue;
    }
    if (!past_top || !stack[i].mapped || !Overlaps(stack[i], rect)) continue;
    if (XSource::State::IsOwnWindow(s_->Describe(stack[i]), w, pid)) above.push_back(i);
  }
  picture->width = rect.width();
  picture->height = rect.height();
  if (above.empty() && XSource::State::Covered(*top, rect) == rect) {
    // One read gives the whole picture: it is taken where it was read.
    unsigned long mark = s_->Mark();
    if (!s_->Readable(*top, mark)) return false;
    const XImage* read = s_->ReadWindow(mark, *top, rect.left - top->x, rect.top - top->y, rect.width(),
                                        rect.height());
    if (read == nullptr) return false;
    picture->data = reinterpret_cast<const uint8_t*>(read->data);
    picture->stride = read->bytes_per_line;
    return true;
  }
  // Not cleared here: what the target's window does not cover is cleared
  // after it is drawn.
  picture->composed.resize(size_t(rect.width()) * rect.height() * 4);
  uint8_t* frame = picture->composed.data();
  Rect drawn;
  if (!s_->DrawWindow(*top, rect, frame, &drawn)) return false;
  ClearOutside(rect, drawn, frame);
  for (size_t i : above) s_->DrawWindow(stack[i], rect, frame);
  picture->data = frame;
  picture->stride = rect.width() * 4;
  return true;
}

bool XSource::GrabScreen(const Rect& rect, XPicture* picture) {
  picture->data = nullptr;
  const bool ok = ReadScreen(rect, picture);
  s_->UnredirectUnread();
  return ok;
}

bool XSource::ReadScreen(const Rect& rect, XPicture* picture) {
  s_->Refresh();
  std::vector<TopLevel>& stack = s_->tops.stack();
  std::vector<bool> excluded(stack.size(), false);
  bool any = false;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (!stack[i].mapped || !Overlaps(stack[i], rect)) continue;
    const std::string& title = s_->Describe(stack[i]).title;
    for (const char* name : kExcludedTitles) {
      if (title == name) excluded[i] = any = true;
    }
  }
  picture->width = rect.width();
  picture->height = rect.height();
  if (!any || !s_->composite) {
    const XImage* read = s_->ReadImage(s_->Mark(), s_->root, s_->root_depth, s_->root_visual, rect.left,
                                       rect.top, rect.width(), rect.height());
    if (read == nullptr) return false;
    picture->data = reinterpret_cast<const uint8_t*>(read->data);
    picture->stride = read->bytes_per_line;
    return true;
  }
  picture->composed.assign(size_t(rect.width()) * rect.height() * 4, 0);
  for (size_t i = 0; i < stack.size(); ++i) {
    if (!excluded[i] && stack[i].mapped && Overlaps(stack[i], rect))
      s_->DrawWindow(stack[i], rect, picture->composed.data());
  }
  picture->data = picture->composed.data();
  picture->stride = rect.width() * 4;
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
}

}  // namespace screengrab
