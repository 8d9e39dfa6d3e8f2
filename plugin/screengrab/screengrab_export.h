// Export macro of the capture plug-in ScreenGrab.so: only the create and
// destroy functions are visible.
#pragma once

#if defined(SCREENGRAB_BUILDING)
#define SCREENGRAB_API __attribute__((visibility("default")))
#else
#define SCREENGRAB_API
#endif
