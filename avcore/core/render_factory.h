// ZRMediaRenderFactory: makes and destroys render objects through the render
// plug-ins (WinRender for video and audio, BoardPaint for the whiteboard,
// LayerPaint for the virtual layer), loading each plug-in on first use from
// the plug-in directory (plugin_loader.h).
//
// Thread-safe: the tables are guarded, so concurrent first creations load a
// module once; the plug-in's create and destroy exports run outside the
// lock. Every failure returns null and is logged. A render must go back to
// the destroyer of the kind that made it; null is ignored by destroyers.
#pragma once

#include "avcore/include/zr_media_render.h"

namespace avcore::ZRMediaRenderFactory {

IZRMediaRender* CreateVideoRender(const VideoRenderCreateParam* param);
void DestroyVideoRender(IZRMediaRender* render);
IZRMediaRender* CreateAudioRender(const AudioRenderCreateParam* param);
void DestroyAudioRender(IZRMediaRender* render);
IZRMediaRender* CreateWhiteBoardRender(const VideoRenderCreateParam* param);
void DestroyWhiteBoardRender(IZRMediaRender* render);
IZRMediaRender* CreateVirtualLayerRender(const VideoRenderCreateParam* param);
void DestroyVirtualLayerRender(IZRMediaRender* render);

// Empties the tables (StreamManager::Release): the next creation looks the
// plug-ins up and loads them again. Modules stay loaded.
void ResetTables();

}  // namespace avcore::ZRMediaRenderFactory
