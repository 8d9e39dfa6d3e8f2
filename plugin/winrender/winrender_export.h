// Export macro of the render plug-in WinRender.so: only the four create and
// destroy functions are visible.
#pragma once

#if defined(WINRENDER_BUILDING)
#define WINRENDER_API __attribute__((visibility("default")))
#else
#define WINRENDER_API
#endif
