// The render's built-in pictures, shown while no video arrives: the
// no-video picture (a dark grey field with a web camera in a darker disc)
// and the two bandwidth notices (a mid grey field with a crossed-out web
// camera and, below the disc, a caption: notice 0 says the local side's
// bandwidth is short, notice 1 the remote side's). The captions come drawn
// from the build (caption_mask.h); the rest is drawn here once on first use
// and kept for the life of the process. Thread-safe.
#pragma once

#include "plugin/winrender/i420_picture.h"

namespace winrender {

const I420Picture& no_video_picture();  // 640 x 360
const I420Picture& notice_picture(int reason);  // 1280 x 720; reason 0 or 1

}  // namespace winrender
