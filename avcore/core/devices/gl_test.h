// The OpenGL capability test of a window: can a GLX context with the
// window's own visual (double-buffered RGBA8, 24 depth and 8 stencil bits)
// be made current on it, and does it offer OpenGL 2.0 with multitexturing
// and vertex buffer objects? Opens its own display connection for the test
// and leaves nothing behind. Texts go to standard output.
//
// Thread-safety: any thread; each call is independent.
#pragma once

#include "avcore/include/window_handle.h"

namespace avcore {

// 0 capable; 1 no window; 2 no suitable visual (or the window or display
// cannot be reached); 3 no context; 4 cannot make it current; 5 GLEW fails;
// 6 features missing. Does not look at the rendering switch.
int GlWindowTest(ZRWindowHandle window);

}  // namespace avcore
