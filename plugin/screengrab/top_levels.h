// The children of the root window (the top-level windows) as ScreenGrab's X
// connection knows them: stacking order, geometry, map state, and what was
// read of each one's client, kept current from the X events of the root's
// substructure instead of a tree and attribute query per picture.
//
// Read once (Rebuild: one XQueryTree and an attribute query per child),
// then each event changes the table (Apply). Events the server made before
// the tree was read are told by their serial and passed over; after a
// reparent to the root, whose size no event carries, the table is read
// again. A window's client description (client window, title, ownership
// hints) is kept until the window is mapped again or a property of the
// window or its client changes; whoever fills it selects property events
// on both (kWatchMask).
//
// Between two Applys the table can be behind the server: whoever reads
// pixels with it still checks the X errors of its reads.
//
// Not thread-safe: belongs to the thread of its XSource.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace screengrab {

// The events ScreenGrab selects on a top-level window and on its client.
inline constexpr long kWatchMask = StructureNotifyMask | PropertyChangeMask;

// What the stacking loops read of a top-level window's client.
struct ClientDescription {
  Window client = 0;  // the window with WM_STATE (the top-level itself without one)
  std::string title;
  Window transient_for = 0;
  long pid = 0;             // _NET_WM_PID, 0 without one
  bool own_type = false;    // a menu, tooltip or combo box list
};

// What QueryTarget reads of a target's own properties.
struct TargetProperties {
  bool hidden = false, maximised_vert = false, maximised_horz = false;
  long extents[4] = {0, 0, 0, 0};  // _NET_FRAME_EXTENTS: left, right, top, bottom
};

struct TopLevel {
  Window id = 0;
  int x = 0, y = 0;  // outer corner (border included) on the root
  int width = 0, height = 0, border = 0;
  bool mapped = false;
  int depth = 0;  // 0 until read (a window made after the table was read)
  Visual* visual = nullptr;
  bool described = false;  // `description` is current
  ClientDescription description;
  bool target_read = false;  // `target` is current
  TargetProperties target;
};

class TopLevels {
 public:
  // Selects the root's substructure events and reads the tree; false (an
  // empty table) when the tree cannot be read. X errors of the attribute
  // queries are left to the caller's error trap; a child that fails is left
  // out.
  bool Rebuild(Display* display, Window root);

  // The table after `event`; events of other windows change nothing.
  void Apply(const XEvent& event);

  // True when the table must be read again before it is used.
  bool stale() const { return stale_; }

  // Bottom first. Valid until the next Rebuild or Apply.
  std::vector<TopLevel>& stack() { return stack_; }
  // The entry of `w`, null when `w` is not a top-level window.
  TopLevel* Find(Window w);

 private:
  void Raise(Window w, Window above);  // moves `w` right above `above` (0: bottom)
  void Erase(Window w);

  Window root_ = 0;
  bool stale_ = true;
  unsigned long first_serial_ = 0;  // events before the tree was read have lower serials
  std::vector<TopLevel> stack_;
};

}  // namespace screengrab
