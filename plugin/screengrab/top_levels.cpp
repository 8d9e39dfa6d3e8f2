#include "plugin/screengrab/top_levels.h"

#include <algorithm>

namespace screengrab {

bool TopLevels::Rebuild(Display* display, Window root) {
  root_ = root;
  stack_.clear();
  stale_ = true;
  // Selected before the tree is read, so nothing that happens after the
  // read goes unseen; what happened between the two is in the tree already.
  XSelectInput(display, root, SubstructureNotifyMask);
  first_serial_ = NextRequest(display);
  Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, root, &root_return, &parent, &children, &count)) return false;
  std::vector<Window> ids(children, children + count);  // bottom first
  if (children != nullptr) XFree(children);
  stack_.reserve(ids.size());
  for (Window id : ids) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display, id, &a)) continue;  // destroyed meanwhile
    TopLevel t;
    t.id = id;
    t.x = a.x;
    t.y = a.y;
    t.width = a.width;
    t.height = a.height;
    t.border = a.border_width;
    t.mapped = a.map_state != IsUnmapped;
    t.depth = a.depth;
    t.visual = a.visual;
    stack_.push_back(std::move(t));
  }
  stale_ = false;
  return true;
}

TopLevel* TopLevels::Find(Window w) {
  auto it = std::find_if(stack_.begin(), stack_.end(), [w](const TopLevel& t) { return t.id == w; });
  return it == stack_.end() ? nullptr : &*it;
}

void TopLevels::Erase(Window w) {
  std::erase_if(stack_, [w](const TopLevel& t) { return t.id == w; });
}

void TopLevels::Raise(Window w, Window above) {
  auto it = std::find_if(stack_.begin(), stack_.end(), [w](const TopLevel& t) { return t.id == w; });
  if (it == stack_.end()) return;
  TopLevel moved = std::move(*it);
  stack_.erase(it);
  auto at = stack_.begin();
  if (above != 0) {
    at = std::find_if(stack_.begin(), stack_.end(), [above](const TopLevel& t) { return t.id == above; });
    if (at == stack_.end()) {
      // A sibling this table does not hold: it went wrong somewhere.
      stale_ = true;
      return;
    }
    ++at;
  }
  stack_.insert(at, std::move(moved));
}

void TopLevels::Apply(const XEvent& event) {
  if (stale_) return;
  if (event.type == PropertyNotify) {
    // A property of a top-level window or of its client: read again when
    // next needed (a title, a transient hint, the window state).
    Window w = event.xproperty.window;
    for (TopLevel& t : stack_) {
      if (t.id == w) t.described = t.target_read = false;
      if (t.described && t.description.client == w) t.described = false;
    }
    return;
  }
  // Substructure events of the root, or structure events of a watched
  // top-level window (the same news twice; each change is idempotent).
  if (event.xany.serial < first_serial_) return;
  switch (event.type) {
    case CreateNotify: {
      const XCreateWindowEvent& e = event.xcreatewindow;
      if (e.parent != root_ || Find(e.window) != nullptr) return;
      TopLevel t;
      t.id = e.window;
      t.x = e.x;
      t.y = e.y;
      t.width = e.width;
      t.height = e.height;
      t.border = e.border_width;
      stack_.push_back(std::move(t));  // a new window is on top of its siblings
      return;
    }
    case DestroyNotify:
      Erase(event.xdestroywindow.window);
      return;
    case MapNotify:
      if (TopLevel* t = Find(event.xmap.window)) {
        t->mapped = true;
        t->described = t->target_read = false;
      }
      return;
    case UnmapNotify:
      if (TopLevel* t = Find(event.xunmap.window)) t->mapped = false;
      return;
    case ConfigureNotify: {
      const XConfigureEvent& e = event.xconfigure;
      TopLevel* t = Find(e.window);
      if (t == nullptr) return;
      t->x = e.x;
      t->y = e.y;
      t->width = e.width;
      t->height = e.height;
      t->border = e.border_width;
      // Only the root's copy speaks of the stacking among its children.
      if (e.event == root_) Raise(e.window, e.above);
      return;
    }
    case GravityNotify:
      if (TopLevel* t = Find(event.xgravity.window)) {
        t->x = event.xgravity.x;
        t->y = event.xgravity.y;
      }
      return;
    case CirculateNotify: {
      const XCirculateEvent& e = event.xcirculate;
      if (e.event != root_ || Find(e.window) == nullptr) return;
      auto it = std::find_if(stack_.begin(), stack_.end(), [&](const TopLevel& t) { return t.id == e.window; });
      if (e.place == PlaceOnTop) {
        std::rotate(it, it + 1, stack_.end());
      } else {
        std::rotate(stack_.begin(), it, it + 1);
      }
      return;
    }
    case ReparentNotify: {
      const XReparentEvent& e = event.xreparent;
      if (e.parent == root_) {
        // A window that comes to the root: no event tells its size.
        stale_ = true;
      } else if (e.event == root_ || Find(e.window) != nullptr) {
        Erase(e.window);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace screengrab
