// Export macro of the render plug-in LayerPaint.so: only CreateVideoRender
// and DestroyVideoRender are visible.
#pragma once

#if defined(LAYERPAINT_BUILDING)
#define LAYERPAINT_API __attribute__((visibility("default")))
#else
#define LAYERPAINT_API
#endif
