// ZRMediaCaptureFactory: makes and destroys capture objects through the
// capture plug-ins, chosen by the request: video from ScreenGrab (device
// text "DesktopCaptureEx"), DeskGrab ("DesktopCapture") or WinCapture (any
// other text, a camera); audio from WinCapture when the device name is part
// of an active capture endpoint's name, else from LoopTap. Plug-ins load on
// first use from the plug-in directory (plugin_loader.h) and stay loaded.
//
// Thread-safe: the tables and module handles are guarded, so concurrent
// first requests load a module once; the plug-in's exports run outside the
// lock. Every failure returns null and is logged; destroyers ignore null.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "avcore/include/zr_media_capture.h"
#include "platform/module.h"

namespace avcore::ZRMediaCaptureFactory {

IZRMediaCapture* CreateVideoCapture(const VideoCaptureCreateParam* param);
// `deviceName` must be the text used at creation: it selects the plug-in.
void DestroyVideoCapture(IZRMediaCapture* capture, const char* deviceName);
IZRMediaCapture* CreateAudioCapture(const AudioCaptureCreateParam* param);
// Only captures this factory made and has not destroyed yet are passed on;
// anything else (a second destroy included) is ignored.
void DestroyAudioCapture(IZRMediaCapture* capture);

// Lists the names of the active audio capture endpoints; false when the
// system cannot be asked. Without a lister every audio request goes to the
// loopback plug-in.
using CaptureEndpointLister = std::function<bool(std::vector<std::string>* names)>;
void SetCaptureEndpointLister(CaptureEndpointLister lister);

// The DeskGrab module that AvCoreInit loaded in advance; used when loading
// DeskGrab for a request fails.
void SetPreloadedDeskGrab(plat::Module module);

// Empties the tables (StreamManager::Release); modules stay loaded.
void ResetTables();

}  // namespace avcore::ZRMediaCaptureFactory
